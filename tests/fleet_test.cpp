// SPDX-License-Identifier: MIT
// zelquist-cli --hosts: many simulated devices on 127.0.0.2 and up, all in
// this test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/child_process.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr int kImageSize = 1 << 20;

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeScratchDir("fleet");
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    image_ = folder_ + "/firmware.img";
    WriteFile(image_, RandomBytes(kImageSize, 17));
    password_file_ = folder_ + "/password";
    WriteFile(password_file_, "s3cret\n");
  }
  void TearDown() override {
    devices_.clear();
    RemoveTree(folder_);
  }

  static std::string Address(int n) { return "127.0.0." + std::to_string(n); }
  std::string Store(int n) const { return folder_ + "/store" + std::to_string(n); }

  // Devices on 127.0.0.first .. first+count-1, each with a store of its own;
  // extra[n] holds options for device n.
  void StartDevices(int first, int count, std::map<int, std::vector<std::string>> extra = {}) {
    for (int n = first; n < first + count; ++n) {
      ::mkdir(Store(n).c_str(), 0755);
      std::vector<std::string> argv = {ZELQUIST_DEVICE, "--listen=" + Address(n) + ":69", "--store", Store(n),
                                       "--password", "s3cret"};
      argv.insert(argv.end(), extra[n].begin(), extra[n].end());
      devices_.push_back(std::make_unique<BackgroundProcess>(argv));
      ASSERT_TRUE(devices_.back()->WaitForOutput("listening on")) << Address(n);
    }
  }

  std::string HostsFile(const std::string& text) const {
    const std::string path = folder_ + "/hosts";
    WriteFile(path, text);
    return path;
  }

  std::string folder_, image_, password_file_;
  std::vector<std::unique_ptr<BackgroundProcess>> devices_;
};

TEST_F(FleetTest, FiftyDevicesSixteenAtOnceOneFails) {
  constexpr int kFirst = 2, kCount = 50, kFailing = 30;
  StartDevices(kFirst, kCount, {{kFailing, {"--refuse", "Flash locked"}}});
  std::string hosts = "# the lab rack\n\n";
  for (int n = kFirst; n < kFirst + kCount; ++n) hosts += "  " + Address(n) + "   # slot " + std::to_string(n) + "\n";

  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({ZELQUIST_CLI, "--hosts", HostsFile(hosts), "--jobs=16", "--password-file",
                                password_file_, image_});
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  std::cout << "[ FIGURES  ] " << kCount << " devices, 16 jobs, " << kImageSize << "-byte image: " << wall.count()
            << " s wall\n";

  EXPECT_EQ(r.exit_code, 7) << r.err;
  // The table: heading, then every device in the file's order.
  const std::vector<std::string> table = Lines(r.out);
  ASSERT_EQ(table.size(), 1u + kCount) << r.out;
  EXPECT_TRUE(table[0].starts_with("DEVICE")) << table[0];
  const std::regex upgraded_row(R"(127\.0\.0\.\d+ +upgraded +\d+\.\d +Upgrade successfully\.)");
  const std::regex failed_row(R"(127\.0\.0\.30 +failed +\d+\.\d +Flash locked  retry 3/3)");
  for (int n = kFirst; n < kFirst + kCount; ++n) {
    SCOPED_TRACE(Address(n));
    const std::string& row = table[n - kFirst + 1];
    EXPECT_TRUE(row.starts_with(Address(n) + " ")) << row;
    EXPECT_TRUE(std::regex_match(row, n == kFailing ? failed_row : upgraded_row)) << row;
    if (n != kFailing) {
      // Each device stores the image after its last acknowledgement.
      EXPECT_TRUE(devices_[static_cast<std::size_t>(n - kFirst)]->WaitForOutput("stored "));
      EXPECT_TRUE(ReadFile(Store(n) + "/firmware.img") == ReadFile(image_));
    }
  }
  // Each line on standard error is whole and names its device.
  const std::regex device_line(
      R"(127\.0\.0\.(\d+): (Erase flash, please wait for a while|Upgrade completed (25|50|75|100)%|)"
      R"(Upgrade successfully\.|Flash locked  retry [123]/3|)"
      R"(zelquist-cli: Flash locked  retry 3/3: 127\.0\.0\.30: the device did not accept the upgrade))");
  int device_lines = 0;
  for (const std::string& line : Lines(r.err)) {
    if (line.starts_with(image_ + ": " + std::to_string(kImageSize) + " bytes, SHA-256 ") || line.starts_with("50 devices: 49 upgraded, 1 not"))
      continue;
    EXPECT_TRUE(std::regex_match(line, device_line)) << line;
    ++device_lines;
  }
  EXPECT_GE(device_lines, 49 * 6 + 4);
  // One journal line per device, whole, written by the devices' processes.
  const std::vector<std::string> journal = Lines(ReadFile(folder_ + "/state/zelquist/journal.jsonl"));
  EXPECT_EQ(journal.size(), std::size_t{kCount});
  int upgraded = 0;
  for (const std::string& line : journal) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    upgraded += entry["result"] == "upgraded";
  }
  EXPECT_EQ(upgraded, kCount - 1);
}

TEST_F(FleetTest, JsonLinesOnePerDevice) {
  StartDevices(2, 3);
  ProcessResult r = RunProcess({ZELQUIST_CLI, "--hosts", HostsFile("127.0.0.2\n127.0.0.3\n127.0.0.4\n"), "--json",
                                "--quiet", image_},
                               "s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, nlohmann::json> by_device;
  for (const std::string& line : Lines(r.out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    by_device[j["device"]] = j;
  }
  ASSERT_EQ(by_device.size(), 3u) << r.out;
  for (const auto& [device, j] : by_device) {
    EXPECT_EQ(j["result"], "upgraded");
    EXPECT_EQ(j["bytes"], kImageSize);
    EXPECT_EQ(j["image"], image_);
  }
}

TEST_F(FleetTest, HostsFileIsCheckedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string hosts;  // no file when empty
    std::vector<std::string> more;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {"no address", "10.0.0.1\n300.1.1.1\n", {}, 2, "hosts:2: Invalid IP Address: 300.1.1.1"},
      {"a device twice", "127.0.0.1\n\n127.1 # the same\n", {}, 1, "hosts:3: 127.1 is the device of line 1"},
      {"no devices", "# none yet\n\n", {}, 1, "hosts: no device addresses"},
      {"no file", "", {}, 3, "hosts: No such file or directory"},
      {"--save", "127.0.0.1\n", {"--save"}, 1, "--save stores one device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ + "/hosts");
    if (!c.hosts.empty()) HostsFile(c.hosts);
    std::vector<std::string> argv = {ZELQUIST_CLI, "--hosts", folder_ + "/hosts", image_};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    ProcessResult r = RunProcess(argv, "s3cret\n");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(FleetTest, SigintStopsStartingDevicesAndReachesTheRunningOnce) {
  // Each device erases for 20 s before it accepts: the first one's request
  // is pending when the signal comes.
  StartDevices(2, 3, {{2, {"--erase-delay", "20000"}}, {3, {"--erase-delay", "20000"}}, {4, {"--erase-delay", "20000"}}});
  BackgroundProcess fleet({ZELQUIST_CLI, "--hosts", HostsFile("127.0.0.2\n127.0.0.3\n127.0.0.4\n"), "-j", "1",
                           "--password-file", password_file_, image_});
  ASSERT_TRUE(devices_[0]->WaitForOutput("write request for"));
  fleet.Signal(SIGINT);
  ProcessResult r = fleet.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  const std::vector<std::string> table = Lines(r.out);
  ASSERT_EQ(table.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(table[1], std::regex(R"(127\.0\.0\.2 +cancelled +\d+\.\d +Upgrade cancelled)"))) << table[1];
  EXPECT_TRUE(std::regex_match(table[2], std::regex(R"(127\.0\.0\.3 +cancelled +0\.0 +not started)"))) << table[2];
  EXPECT_TRUE(std::regex_match(table[3], std::regex(R"(127\.0\.0\.4 +cancelled +0\.0 +not started)"))) << table[3];
}

}  // namespace
}  // namespace zelquist::testing
