// SPDX-License-Identifier: MIT
// A whole upgrade run by the worker against a device on 127.0.0.1:69: an
// image file, the upgrade record filled in, the settings key created and
// the message boxes recorded.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/message_box.h"
#include "engine/upgrade_worker.h"
#include "settings/registry_store.h"
#include "settings/settings.h"
#include "tests/engine_fixture.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {

class WorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder_ = MakeScratchDir("worker");
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    LoadSettings();  // creates the empty key
    image_ = folder_ + "/firmware.img";
    WriteFile(image_, RandomBytes(700, 7));
    std::strcpy(UpgradeJob.szTargetIp, "127.0.0.1");
    std::strcpy(UpgradeJob.szPassword, "s3cret");
    std::strcpy(UpgradeJob.szTargetFile, image_.c_str());
    InstallMessageBox([this](const char* text) { boxes_.push_back(text); });
  }
  void TearDown() override {
    WaitUpgradeWorker();
    InstallMessageBox(nullptr);
    RemoveTree(folder_);
    EngineTest::TearDown();
  }

  // Runs one upgrade and returns its report, checking that the end comes
  // after the last notification, with the slot already free.
  UpgradeReport RunWorker(WorkerOptions options = {}) {
    UpgradeReport report{};
    std::size_t posted_before_end = 0;
    options.on_ended = [&](const UpgradeReport& r) {
      report = r;
      posted_before_end = recorder_.Codes().size();
      EXPECT_FALSE(UpgradeWorkerRunning()) << "a new run may start once the end is heard";
    };
    EXPECT_TRUE(StartUpgradeWorker(std::move(options)));
    WaitUpgradeWorker();
    EXPECT_FALSE(UpgradeWorkerRunning());
    EXPECT_EQ(posted_before_end, recorder_.Codes().size()) << "nothing is posted after the end";
    return report;
  }

  std::vector<std::uint32_t> Codes() const {
    std::vector<std::uint32_t> codes;
    for (const Posted& p : recorder_.Codes()) codes.push_back(p.code);
    return codes;
  }

  static bool Saved() {
    return settings::RegKey::Open(kSettingsKey)->Query("TARGET_IP").has_value();
  }

  std::string folder_;
  std::string image_;
  std::vector<std::string> boxes_;
};

}  // namespace zelquist::testing
