#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/retransmit_policy.h"
#include "engine/upgrade_job.h"
#include "settings/registry_store.h"
#include "tests/scratch_files.h"

namespace zelquist {
namespace {

using settings::KeyFile;
using settings::RegKey;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kHeader[] = "[HKEY_LOCAL_MACHINE\\Software\\Orvanta\\zelquist]\n";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeScratchDir("settings");
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    ResetFields();
  }
  void TearDown() override { testing::RemoveTree(folder_); }

  static void ResetFields() {
    UpgradeJob.szTargetIp[0] = UpgradeJob.szTargetFile[0] = '\0';
    UpgradeJob.nRepeatTimes = DEFAULT_REPEAT_TIMES;
  }
  static std::string File() { return KeyFile(SETTINGS_KEY); }
  static void Store(const std::string& body) {
    LoadSettings();  // makes the folder and the key
    WriteFile(File(), kHeader + body);
  }

  std::string folder_;
};

TEST_F(SettingsTest, FirstRunCreatesAnEmptyKeyAndKeepsTheStartValues) {
  LoadSettings();
  EXPECT_EQ(File(), folder_ + "/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg");
  EXPECT_EQ(ReadFile(File()), kHeader);
  EXPECT_STREQ(UpgradeJob.szTargetIp, "");
  EXPECT_STREQ(UpgradeJob.szTargetFile, "");
  EXPECT_EQ(UpgradeJob.nRepeatTimes, 3);
  LoadSettings();  // an empty key is left as it is
  EXPECT_EQ(ReadFile(File()), kHeader);
}

TEST_F(SettingsTest, SaveWritesTheThreeValuesAndLoadReadsThemBackWhole) {
  LoadSettings();
  const std::string long_path = "/images/" + std::string(240, 'p') + "\"q\\.img";  // 255 characters
  ASSERT_EQ(long_path.size(), 255u);
  std::strcpy(UpgradeJob.szTargetIp, "10.1");
  std::strcpy(UpgradeJob.szTargetFile, long_path.c_str());
  UpgradeJob.nRepeatTimes = -2;
  SaveSettings();
  const std::string stored = ReadFile(File());
  EXPECT_NE(stored.find("\"TARGET_IP\"=\"10.1\"\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"REPEAT_TIMES\"=dword:fffffffe\n"), std::string::npos) << stored;

  ResetFields();
  LoadSettings();
  EXPECT_STREQ(UpgradeJob.szTargetIp, "10.1");
  EXPECT_EQ(std::string(UpgradeJob.szTargetFile), long_path);
  EXPECT_EQ(UpgradeJob.nRepeatTimes, -2);
}

TEST_F(SettingsTest, SaveNeverCreatesTheKey) {
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.1");
  SaveSettings();
  EXPECT_NE(::access(File().c_str(), F_OK), 0);
}

TEST_F(SettingsTest, StoredBytesAreTakenAsTheyAre) {
  struct Case {
    const char* name;
    std::string body;
    std::string ip;          // expected szTargetIp
    std::int32_t repeat;     // expected nRepeatTimes (start value 0x11223344)
  };
  const std::string text_255(255, 'a');
  std::string hex_256 = "\"TARGET_IP\"=hex(1):";
  for (int i = 0; i < 256; ++i) hex_256 += i ? ",61" : "61";
  const Case cases[] = {
      {"number where text belongs", "\"TARGET_IP\"=dword:00000041\n", "A", 0x11223344},
      {"one byte of count", "\"REPEAT_TIMES\"=hex(3):05\n", "", 0x11223305},
      {"text where a count belongs", "\"REPEAT_TIMES\"=\"7\"\n", "", 0x11220037},
      {"count larger than its field", "\"REPEAT_TIMES\"=hex(11):01,00,00,00,00,00,00,00\n", "", 0x11223344},
      {"256 bytes without NUL", hex_256 + "\n", text_255, 0x11223344},
      {"text larger than its field", "\"TARGET_IP\"=\"" + std::string(256, 'b') + "\"\n", "", 0x11223344},
      {"other names are not read", "\"SERVER_IP\"=\"10.9.9.9\"\n", "", 0x11223344},
  };
  for (const Case& c : cases) {
    Store(c.body);
    ResetFields();
    UpgradeJob.nRepeatTimes = 0x11223344;
    LoadSettings();
    EXPECT_EQ(std::string(UpgradeJob.szTargetIp), c.ip) << c.name;
    EXPECT_EQ(UpgradeJob.nRepeatTimes, c.repeat) << c.name;
  }
}

// ADAPTIVE_RETRANSMIT is read with the rest but never written: a value set
// by hand stays through saves, and a missing one means on.
TEST_F(SettingsTest, AdaptiveRetransmitIsReadAndKeptButNeverWritten) {
  struct Case {
    const char* name;
    std::string body;
    bool adaptive;
  };
  const Case cases[] = {
      {"absent", "", true},
      {"0", "\"ADAPTIVE_RETRANSMIT\"=dword:00000000\n", false},
      {"1", "\"ADAPTIVE_RETRANSMIT\"=dword:00000001\n", true},
      {"any other number", "\"ADAPTIVE_RETRANSMIT\"=dword:00000100\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto read : {&LoadSettings, &ReadSettings}) {
      Store(c.body);
      SetAdaptiveRetransmit(!c.adaptive);
      read();
      EXPECT_EQ(AdaptiveRetransmit(), c.adaptive);
    }
    SaveSettings();
    const std::string stored = ReadFile(File());
    EXPECT_EQ(stored.find("ADAPTIVE_RETRANSMIT") != std::string::npos, !c.body.empty()) << stored;
    if (!c.body.empty()) {
      EXPECT_NE(stored.find(c.body), std::string::npos) << stored;
    }
  }
  SetAdaptiveRetransmit(true);
}

TEST_F(SettingsTest, CorruptFileLoadsWhatItCanAndTheNextSaveRepairsIt) {
  Store("; kept by hand\n"
        "\"TARGET_FILE\"=\"/fw/good.img\"\n"
        "garbage \x01\x02 line\n"
        "\"EXTRA\"=hex(3):0a,0b\n"
        "\"TARGET_IP\"=\"10.0.");  // cut off mid-line
  LoadSettings();
  EXPECT_STREQ(UpgradeJob.szTargetFile, "/fw/good.img");
  EXPECT_STREQ(UpgradeJob.szTargetIp, "");

  std::strcpy(UpgradeJob.szTargetIp, "192.168.1.20");
  SaveSettings();
  EXPECT_EQ(ReadFile(File()), std::string(kHeader) +
                                  "; kept by hand\n"
                                  "\"TARGET_FILE\"=\"/fw/good.img\"\n"
                                  "\"EXTRA\"=hex(3):0a,0b\n"
                                  "\"TARGET_IP\"=\"192.168.1.20\"\n"
                                  "\"REPEAT_TIMES\"=dword:00000003\n");
}

TEST_F(SettingsTest, UnusableStoreIsSilent) {
  // The settings folder's place is taken by a file: nothing can be created.
  const std::string blocked = folder_ + "/blocked";
  WriteFile(blocked, "x");
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  LoadSettings();
  std::strcpy(UpgradeJob.szTargetIp, "10.0.0.1");
  SaveSettings();
  EXPECT_EQ(ReadFile(blocked), "x");
  EXPECT_EQ(UpgradeJob.nRepeatTimes, 3);
}

TEST_F(SettingsTest, ConcurrentSaversLoseNothing) {
  LoadSettings();
  constexpr int kProcesses = 4, kValues = 15;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = ::fork();
    if (children[p] == 0) {
      auto key = RegKey::Open(SETTINGS_KEY);
      for (int v = 0; v < kValues; ++v) {
        const std::string text = std::to_string(p * 100 + v);
        settings::RegValue value{settings::REG_SZ, {text.begin(), text.end()}};
        value.data.push_back(0);
        key->Set("V" + text, value);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  auto key = RegKey::Open(SETTINGS_KEY);
  int found = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int v = 0; v < kValues; ++v) found += key->Query("V" + std::to_string(p * 100 + v)).has_value();
  EXPECT_EQ(found, kProcesses * kValues);
}

}  // namespace
}  // namespace zelquist
