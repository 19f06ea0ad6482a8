// SPDX-License-Identifier: MIT
#include "engine/notify_effects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control_ids.h"
#include "engine/upgrade_job.h"

namespace zelquist {
namespace {

// Writes each control operation as one line, in order.
class ControlLog : public DialogControls {
 public:
  // Every call is recorded as a line of text, so a test can compare the whole sequence of effects,
  // including their order.
  void EnableControl(int id, bool enable) override {
    log.push_back((enable ? "enable " : "disable ") + Name(id));
  }
  void SetControlText(int id, const char* text) override { log.push_back("text " + Name(id) + " " + text); }
  void SetProgressPos(int id, std::int32_t pos) override {
    log.push_back("pos " + Name(id) + " " + std::to_string(pos));
  }
  std::vector<std::string> log;

 private:
  // Known ids get readable labels; any other id is printed as its number, so an unexpected control
  // still shows up in a failure.
  static std::string Name(int id) {
    switch (id) {
      case IDOK: return "Upgrade";
      case IDCANCEL: return "Close";
      case IDC_PROGRESS: return "progress";
      case IDC_STATUS: return "status";
    }
    return std::to_string(id);
  }
};

// Expected outcomes per code: 0 locks both buttons and resets progress, 1–199 except 101–103 show
// that percentage, and 101–103 show a final message and unlock. Codes of 200 and above move the
// bar by code minus 200 as a signed value, so 250 gives 50 and 0xFFFFFFFD (-3) gives -203.
TEST(OnUpgradeNotify, EveryKindOfCodeHasItsEffectsInOrder) {
  struct Case {
    std::uint32_t code;
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      {0, {"disable Close", "disable Upgrade", "pos progress 0", "text status Erase flash, please wait for a while"}},
      {1, {"pos progress 1", "text status Upgrade completed 1%"}},
      {42, {"pos progress 42", "text status Upgrade completed 42%"}},
      {100, {"pos progress 100", "text status Upgrade completed 100%"}},
      {101, {"text status Upgrade successfully.", "enable Close", "enable Upgrade"}},
      {102, {"text status Initialize completely, device is ready", "enable Close", "enable Upgrade"}},
      {103,
       {"text status Please turn off/on the power then device will be ready", "enable Close", "enable Upgrade"}},
      {150, {"pos progress 150", "text status Upgrade completed 150%"}},
      {199, {"pos progress 199", "text status Upgrade completed 199%"}},
      {200, {"pos progress 0"}},
      {250, {"pos progress 50"}},
      {0xFFFFFFFD, {"pos progress -203"}},
      {0xFFFFFFFE, {"enable Close", "enable Upgrade"}},
      {0xFFFFFFFF, {"text status device not response  retry 3/3"}},
  };
  // This is set once before the loop, so the 0xFFFFFFFF case shows this text, double space
  // included.
  SetStatusText("device not response  retry 3/3");
  for (const Case& c : cases) {
    // A fresh log for each case keeps the effects of one code out of the next case's expectation.
    ControlLog controls;
    EXPECT_EQ(OnUpgradeNotify(controls, c.code), 0);
    EXPECT_EQ(controls.log, c.effects) << "code " << c.code;
  }
}

TEST(OnUpgradeNotify, StatusTextIsReadWhenHandledNotWhenPosted) {
  SetStatusText("first");
  SetStatusText("second");
  ControlLog controls;
  // The handler reads the shared status text when it runs, so only the latest write ("second")
  // appears.
  OnUpgradeNotify(controls, UPG_STATUS_TEXT);
  EXPECT_EQ(controls.log, std::vector<std::string>{"text status second"});
}

TEST(StatusText, WritesAreCutTo255Characters) {
  std::string long_text(600, 'e');
  SetStatusText(long_text.c_str());
  // A 600-character write keeps its first 255 characters, which leaves room for the terminator.
  EXPECT_EQ(std::string(UpgradeJob.szStatus), std::string(255, 'e'));
}

// CopyWhole either copies the whole value or leaves the field untouched. Its limit counts bytes,
// not characters, and an embedded NUL is refused because the C string would end early.
TEST(UpgradeJobRecord, InputsAreTakenWholeOrRefused) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {std::string(255, 'f'), true},                // the most a 256-byte field holds
      {std::string(256, 'f'), false},               // would lose its last byte
      {std::string(253, 'f') + "\xc3\xa9", true},   // 255 bytes, ending in a two-byte character
      {std::string(254, 'f') + "\xc3\xa9", false},  // 256 bytes
      {std::string("a\0b", 3), false},              // would end early
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // The field is preset to "before", so a refused copy can be told apart from a copy that
    // succeeded.
    char field[TARGET_FILE_SIZE] = "before";
    EXPECT_EQ(CopyWhole(field, c.text), c.taken);
    EXPECT_EQ(std::string(field), c.taken ? c.text : "before") << "a refused value leaves the field as it was";
  }
  // A default-constructed record starts with a repeat count of 3.
  EXPECT_EQ(UpgradeJobRecord{}.nRepeatTimes, 3);
}

}  // namespace
}  // namespace zelquist
