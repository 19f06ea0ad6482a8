// SPDX-License-Identifier: MIT
// zelquist-cli --hosts: many simulated devices on 127.0.0.2 and up, all in
// this test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "journal/image_digest.h"
#include "tests/child_process.h"
#include "tests/result_schema.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The JSON lines of devices (and run errors) in text; the summary that ends
// a --json run is left out (SummaryOf has it). A line that is no JSON comes
// back as a discarded value.
std::vector<nlohmann::json> DeviceLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : Lines(text)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  std::erase_if(lines, [](const nlohmann::json& j) { return j.is_object() && j.value("result", "") == "summary"; });
  return lines;
}

nlohmann::json SummaryOf(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  const nlohmann::json last = lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back(), nullptr, false);
  return last.is_object() && last.value("result", "") == "summary" ? last : nlohmann::json();
}

constexpr int kImageSize = 1 << 20;

std::string Sha256Hex(const std::string& path) {
  const std::string bytes = ReadFile(path);
  return journal::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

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
    ::chmod(password_file_.c_str(), 0600);  // others may not read a password
  }
  void TearDown() override {
    StopDevices();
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
      device_numbers_.push_back(n);
      ASSERT_TRUE(devices_.back()->WaitForOutput("listening on")) << Address(n);
    }
  }

  void StopDevices() {
    devices_.clear();
    device_numbers_.clear();
  }

  // Whether device n's store holds `file` with `content`. A device stores
  // the image after its last acknowledgement, so a run may end first: its
  // "stored" lines say when to look again.
  bool StoredAs(int n, const std::string& file, const std::string& content) {
    BackgroundProcess* device = nullptr;
    for (std::size_t i = 0; i < devices_.size(); ++i)
      if (device_numbers_[i] == n) device = devices_[i].get();
    const std::string path = Store(n) + "/" + file;
    for (std::size_t lines = 1; ReadFile(path) != content; ++lines)
      if (!device || !device->WaitForOutput("stored ", lines)) return false;
    return true;
  }

  std::string HostsFile(const std::string& text) const {
    const std::string path = folder_ + "/hosts";
    WriteFile(path, text);
    return path;
  }

  std::string folder_, image_, password_file_;
  std::vector<std::unique_ptr<BackgroundProcess>> devices_;
  std::vector<int> device_numbers_;  // the address of each, 127.0.0.n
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
  const std::regex failed_row(R"(127\.0\.0\.30 +failed +\d+\.\d +Flash locked)");
  for (int n = kFirst; n < kFirst + kCount; ++n) {
    SCOPED_TRACE(Address(n));
    const std::string& row = table[n - kFirst + 1];
    EXPECT_TRUE(row.starts_with(Address(n) + " ")) << row;
    EXPECT_TRUE(std::regex_match(row, n == kFailing ? failed_row : upgraded_row)) << row;
    if (n != kFailing) {
      EXPECT_TRUE(StoredAs(n, "firmware.img", ReadFile(image_)));
    }
  }
  // Each line on standard error is whole and names its device.
  const std::regex device_line(
      R"(127\.0\.0\.(\d+): (Erase flash, please wait for a while|Upgrade completed (25|50|75|100)%|)"
      R"(Upgrade successfully\.|Flash locked|)"
      R"(zelquist-cli: Flash locked: the device did not accept the upgrade))");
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
  for (const nlohmann::json& j : DeviceLines(r.out)) {
    ASSERT_TRUE(j.is_object()) << r.out;
    by_device[j["device"]] = j;
  }
  ASSERT_EQ(by_device.size(), 3u) << r.out;
  // The devices started while the image was loading: each account names
  // the digest of the whole file all the same.
  const std::string bytes = RandomBytes(kImageSize, 17);
  const std::string digest = journal::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  for (const auto& [device, j] : by_device) {
    EXPECT_EQ(j["result"], "upgraded");
    EXPECT_EQ(j["bytes"], kImageSize);
    EXPECT_EQ(j["image"], image_);
    EXPECT_EQ(j["sha256"], digest);
  }
  // The last line totals the run.
  const nlohmann::json summary = SummaryOf(r.out);
  ASSERT_TRUE(summary.is_object()) << r.out;
  EXPECT_EQ(summary["devices"], 3);
  EXPECT_EQ(summary["results"], nlohmann::json({{"upgraded", 3}}));
  EXPECT_EQ(summary["reasons"], nlohmann::json::object());
  EXPECT_EQ(summary["sha256"], by_device.begin()->second["sha256"]);
  EXPECT_EQ(summary["image"], image_);
  EXPECT_EQ(summary["exit"], 0);
  EXPECT_TRUE(MatchesResultSchema(r.out));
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
      {"short form", "10.0.0.1\n127.1\n", {}, 2, "hosts:2: Invalid IP Address: 127.1"},
      {"a device twice", "127.0.0.1\n\n127.0.0.1 # the same\n", {}, 1, "hosts:3: 127.0.0.1 is the device of line 1"},
      {"no devices", "# none yet\n\n", {}, 1, "hosts: no device addresses"},
      {"every bad line told", "300.1.1.1\n127.0.0.1\n127.1\n127.0.0.1\n", {}, 2,
       "hosts:4: 127.0.0.1 is the device of line 2"},
      {"no file", "", {}, 3, "hosts: No such file or directory"},
      {"--save", "127.0.0.1\n", {"--save"}, 1, "--save stores one device"},
      {"an unknown setting", "127.0.0.1 passwd=x\n", {}, 1, "hosts:1: after the device only password-file=PATH"},
      {"CSV: a bad address", "Name,Address\nsw-1,10.0.0.1\nsw-2,300.1.1.1\n", {"--hosts-format=csv"}, 2,
       "hosts:3: column Address: Invalid IP Address: 300.1.1.1"},
      {"CSV: an address column with a name", "address\nno-such-name.invalid\n", {"--hosts-format", "csv"}, 2,
       "hosts:2: column address: no-such-name.invalid"},
      {"CSV: no device column", "Host,Role\nsw-1,core\n", {"--hosts-format=csv"}, 1,
       "hosts:1: the header line has no column address, ip, ip address, primary ipv4 or name"},
      {"CSV: a quote inside a field", "Address,Name\n10.0.0.1,sw\"1\n", {"--hosts-format=csv"}, 1,
       "hosts:2: column 2: a quote inside a field"},
      {"CSV: a quoted field never closed", "Address,Notes\n10.0.0.1,\"open\n\n", {"--hosts-format=csv"}, 1,
       "hosts:2: a quoted field is not closed"},
      {"CSV: a row without a device", "Address,Name,password_file\n,,keys/a\n", {"--hosts-format=csv"}, 1,
       "hosts:2: no address or name"},
      {"CSV: a device twice", "Name,Address\nsw-1,127.0.0.1\nsw-2,127.0.0.1\n", {"--hosts-format=csv"}, 1,
       "hosts:3: sw-2 (127.0.0.1) is the device of line 2"},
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

// A re-run skips what the journal shows done; a dry run says what a run
// would do and sends nothing.
TEST_F(FleetTest, SkipUpgradedAndDryRun) {
  StartDevices(2, 3);
  const std::string hosts = HostsFile("127.0.0.2\n127.0.0.3\n127.0.0.4\n");
  ASSERT_EQ(RunProcess({ZELQUIST_CLI, "--password-file", password_file_, "127.0.0.3", image_}).exit_code, 0);
  auto results = [](const ProcessResult& r) {
    std::map<std::string, std::string> by_device;
    for (const nlohmann::json& j : DeviceLines(r.out))
      if (j.is_object()) by_device[j["device"]] = j["result"];
    return by_device;
  };
  const std::string journal = folder_ + "/state/zelquist/journal.jsonl";
  const std::string before = ReadFile(journal);
  const ProcessResult dry = RunProcess({ZELQUIST_CLI, "--dry-run", "--skip-upgraded", "--json", "--hosts", hosts,
                                        "--password-file", password_file_, image_});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(results(dry), (std::map<std::string, std::string>{
                              {"127.0.0.2", "would_upgrade"}, {"127.0.0.3", "skipped"}, {"127.0.0.4", "would_upgrade"}}));
  EXPECT_EQ(ReadFile(journal), before) << "a dry run writes no journal line";
  EXPECT_FALSE(std::filesystem::exists(Store(2) + "/firmware.img"));

  const ProcessResult rerun = RunProcess({ZELQUIST_CLI, "--skip-upgraded", "--json", "--hosts", hosts,
                                          "--password-file", password_file_, image_});
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(results(rerun), (std::map<std::string, std::string>{
                                {"127.0.0.2", "upgraded"}, {"127.0.0.3", "skipped"}, {"127.0.0.4", "upgraded"}}));
  EXPECT_TRUE(StoredAs(4, "firmware.img", ReadFile(image_)));
  EXPECT_TRUE(MatchesResultSchema(dry.out + rerun.out + ReadFile(journal)));
}

// The failure budget and the canaries, on devices 2..7 of which 4 and 5
// refuse. One device at a time where the order matters.
TEST_F(FleetTest, FailureBudgetAndCanary) {
  StartDevices(2, 6, {{4, {"--refuse", "Flash locked"}}, {5, {"--refuse", "Flash locked"}}});
  const std::string hosts = HostsFile("127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5\n127.0.0.6\n127.0.0.7\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string results;  // per device in file order: u upgraded, f failed, n not started
    const char* not_started;  // the reason of those not started
  };
  const Case cases[] = {
      {"budget of 2, one at a time", {"--max-failures=2", "-j", "1"}, "uuffnn", "failure_budget"},
      {"budget of 1, one at a time", {"--max-failures", "1", "-j1"}, "uufnnn", "failure_budget"},
      {"a canary fails: nothing else starts", {"--canary=3", "-j", "6"}, "uufnnn", "canary_failed"},
      {"canaries pass: all the others start", {"--canary=2", "-j", "6"}, "uuffuu", ""},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 2; n <= 7; ++n) std::filesystem::remove(Store(n) + "/firmware.img");
    std::vector<std::string> argv = {ZELQUIST_CLI, "--json", "--tries=1", "--hosts", hosts, "--password-file",
                                     password_file_};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image_);
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    std::map<std::string, nlohmann::json> by_device;
    for (const nlohmann::json& j : DeviceLines(r.out))
      if (j.is_object()) by_device[j["device"]] = j;
    ASSERT_EQ(by_device.size(), 6u) << r.out;
    for (int n = 2; n <= 7; ++n) {
      SCOPED_TRACE(Address(n));
      const nlohmann::json& j = by_device[Address(n)];
      const char expected = c.results[n - 2];
      // value(): a missing member fails the row (operator[] on a const
      // object would abort the whole binary and leave the devices behind).
      EXPECT_EQ(j.value("result", ""), expected == 'u' ? "upgraded" : expected == 'f' ? "failed" : "not_started");
      if (expected == 'n') {
        EXPECT_EQ(j.value("reason", ""), c.not_started);
        EXPECT_EQ(j.value("exit", -1), 7);
        EXPECT_FALSE(std::filesystem::exists(Store(n) + "/firmware.img")) << "a device not started got nothing";
      }
    }
    const nlohmann::json summary = SummaryOf(r.out);
    const auto count = [&](char what) { return static_cast<int>(std::count(c.results.begin(), c.results.end(), what)); };
    EXPECT_EQ(summary.value("exit", -1), 7) << r.out;
    // Results and reasons that no device had are left out.
    auto counted = [](nlohmann::json counts) {
      for (auto it = counts.begin(); it != counts.end();) it = *it == 0 ? counts.erase(it) : std::next(it);
      return counts;
    };
    EXPECT_EQ(summary["results"], counted({{"upgraded", count('u')}, {"failed", count('f')},
                                           {"not_started", count('n')}}));
    EXPECT_EQ(summary["reasons"], counted({{"refused", count('f')}, {c.not_started, count('n')}}));
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
}

// The failure budget bounds the damage at the default width (every device
// at once otherwise): with every device refusing, or taking the image and
// never coming back, no more devices get a write request than the budget
// allows to fail (nor than the canaries, which go first); a wait for the
// device keeps it in flight. A good fleet with a budget is upgraded whole.
TEST_F(FleetTest, FailureBudgetBoundsTheDevicesReachedAtTheDefaultWidth) {
  constexpr int kFirst = 2, kCount = 8;
  struct Case {
    const char* name;
    bool refuse;  // else every device takes the image and none comes back
    std::vector<std::string> options;
    int reached;  // the devices sent a write request
    const char* failed_reason;
    const char* not_started;  // the reason of those not started
  };
  const std::vector<std::string> none_back = {"--wait-back=1", "--probe-port=9"};  // nothing listens there
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"budget 1", true, {"--max-failures=1"}, 1, "refused", "failure_budget"},
      {"budget 2", true, {"--max-failures=2"}, 2, "refused", "failure_budget"},
      {"budget 3", true, {"--max-failures", "3"}, 3, "refused", "failure_budget"},
      {"budget 1, 3 canaries", true, {"--max-failures=1", "--canary=3"}, 1, "refused", "canary_failed"},
      {"budget 3, 2 canaries", true, {"--max-failures=3", "--canary=2"}, 2, "refused", "canary_failed"},
      {"2 canaries, no budget", true, {"--canary=2"}, 2, "refused", "canary_failed"},
      {"budget 2, none back", false, with({"--max-failures=2"}, none_back), 2, "not_back", "failure_budget"},
      {"budget 1, 2 canaries, none back", false, with({"--max-failures=1", "--canary=2"}, none_back), 1, "not_back",
       "canary_failed"},
  };
  std::string hosts_text;
  for (int n = kFirst; n < kFirst + kCount; ++n) hosts_text += Address(n) + "\n";
  const std::string hosts = HostsFile(hosts_text);
  // The devices' own logs, once they are stopped: which got a request.
  auto stop_devices = [&] {
    std::vector<std::string> logs;
    for (auto& device : devices_) {
      device->Signal(SIGTERM);
      logs.push_back(device->Wait().out);
    }
    StopDevices();
    return logs;
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::vector<std::string>> extra;
    for (int n = kFirst; n < kFirst + kCount && c.refuse; ++n) extra[n] = {"--refuse", "Flash locked"};
    StartDevices(kFirst, kCount, extra);
    const ProcessResult r = RunProcess(with({ZELQUIST_CLI, "--json", "--hosts", hosts, "--password-file",
                                             password_file_, image_},
                                            c.options));
    const std::vector<std::string> logs = stop_devices();
    EXPECT_EQ(r.exit_code, 7) << r.err;
    std::map<std::string, nlohmann::json> by_device;
    for (const nlohmann::json& j : DeviceLines(r.out))
      if (j.is_object()) by_device[j.value("device", "")] = j;
    ASSERT_EQ(by_device.size(), std::size_t{kCount}) << r.out;
    int reached = 0;
    for (int n = kFirst; n < kFirst + kCount; ++n) {
      SCOPED_TRACE(Address(n));
      const bool requested = logs[static_cast<std::size_t>(n - kFirst)].find("write request for") != std::string::npos;
      reached += requested;
      const nlohmann::json& j = by_device[Address(n)];
      EXPECT_EQ(j.value("result", ""), requested ? "failed" : "not_started");
      EXPECT_EQ(j.value("reason", ""), requested ? c.failed_reason : c.not_started);
    }
    // Exactly: all that the budget allows start at once, whatever comes after.
    EXPECT_EQ(reached, c.reached);
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));

  StartDevices(kFirst, kCount);
  const ProcessResult good = RunProcess({ZELQUIST_CLI, "--quiet", "--hosts", hosts, "--password-file", password_file_,
                                         "--max-failures=1", image_});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  for (int n = kFirst; n < kFirst + kCount; ++n)
    EXPECT_TRUE(StoredAs(n, "firmware.img", ReadFile(image_))) << Address(n);
}

// Each device its own password, from the file its line names (relative to
// the list's folder, both spellings of the key); a device without one takes
// the run's. One file holds a wrong password: only that device is refused.
// A password file others can read stops the run before the image is read
// or anything sent.
TEST_F(FleetTest, PerDevicePasswords) {
  StartDevices(2, 4, {{2, {"--password", "pw-two"}}, {3, {"--password", "pw three"}}, {4, {"--password", "pw-four"}}});
  ::mkdir((folder_ + "/keys").c_str(), 0700);
  for (const auto& [name, password] : std::map<std::string, std::string>{
           {"two", "pw-two"}, {"three", "pw three"}, {"four", "not-it"}}) {
    WriteFile(folder_ + "/keys/" + name, password + "\n");
    ::chmod((folder_ + "/keys/" + name).c_str(), 0600);
  }
  const std::string hosts = HostsFile("127.0.0.2 password-file=keys/two\n"
                                      "127.0.0.3\tpassword_file=keys/three   # the CSV heading's spelling\n"
                                      "127.0.0.4 password-file=keys/four\n"
                                      "127.0.0.5\n");
  const ProcessResult r = RunProcess({ZELQUIST_CLI, "--json", "--tries=1", "--hosts", hosts, image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 7) << r.err;
  std::map<std::string, std::string> results;
  for (const nlohmann::json& j : DeviceLines(r.out))
    if (j.is_object()) results[j["device"]] = j["result"].get<std::string>() + " " + j.value("reason", "");
  EXPECT_EQ(results, (std::map<std::string, std::string>{{"127.0.0.2", "upgraded "},
                                                         {"127.0.0.3", "upgraded "},
                                                         {"127.0.0.4", "failed refused"},
                                                         {"127.0.0.5", "upgraded "}}))
      << r.err;
  for (int n : {2, 3, 5}) EXPECT_TRUE(StoredAs(n, "firmware.img", ReadFile(image_))) << Address(n);

  // Every device has its own: no run password is asked, so the list may
  // come on standard input (its files are taken from the working folder).
  std::filesystem::remove(Store(2) + "/firmware.img");
  const ProcessResult own = RunProcess({ZELQUIST_CLI, "--hosts", "-", "--quiet", image_},
                                       "127.0.0.2 password-file=keys/two\n", {.cwd = folder_});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_TRUE(StoredAs(2, "firmware.img", ReadFile(image_)));

  ::chmod((folder_ + "/keys/three").c_str(), 0644);
  std::filesystem::remove(Store(2) + "/firmware.img");
  const ProcessResult loose = RunProcess({ZELQUIST_CLI, "--hosts", hosts, "--sha256", Sha256Hex(image_), image_},
                                         "s3cret\n");
  EXPECT_EQ(loose.exit_code, 1);
  EXPECT_NE(loose.err.find("hosts:2: password file keys/three: its group or other users can use it (mode 0644)"),
            std::string::npos)
      << loose.err;
  EXPECT_EQ(loose.err.find("SHA-256"), std::string::npos) << "refused before the image is read:\n" << loose.err;
  EXPECT_FALSE(std::filesystem::exists(Store(2) + "/firmware.img")) << "nothing is sent";
}

// A spreadsheet's or inventory's CSV export: a byte order mark, quoted
// fields with commas, doubled quotes and line breaks, columns in any order
// and case, other columns ignored, blank rows skipped.
TEST_F(FleetTest, CsvExport) {
  StartDevices(2, 3, {{3, {"--password", "pw-three"}}});
  ::mkdir((folder_ + "/keys").c_str(), 0700);
  WriteFile(folder_ + "/keys/three", "pw-three\n");
  ::chmod((folder_ + "/keys/three").c_str(), 0600);
  const std::string csv = folder_ + "/site-a.CSV";
  WriteFile(csv,
            "\xEF\xBB\xBFName,Status,Address,Comments,Password_File\r\n"
            "\"sw-2, rack \"\"A\"\"\",active,127.0.0.2,\"first line\r\nsecond line\",\r\n"
            "sw-3,active,127.0.0.3,,keys/three\r\n"
            ",,,,\r\n"
            "\"\",planned,\"127.0.0.4\",,\r\n");
  const ProcessResult r = RunProcess({ZELQUIST_CLI, "--json", "--hosts", csv, "--password-file", password_file_, image_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> address_of;
  for (const nlohmann::json& j : DeviceLines(r.out))
    if (j.is_object() && j["result"] == "upgraded") address_of[j["device"]] = j["address"];
  EXPECT_EQ(address_of, (std::map<std::string, std::string>{
                            {"sw-2, rack \"A\"", "127.0.0.2"}, {"sw-3", "127.0.0.3"}, {"127.0.0.4", "127.0.0.4"}}))
      << r.out;
  for (int n : {2, 3, 4}) EXPECT_TRUE(StoredAs(n, "firmware.img", ReadFile(image_))) << Address(n);
  EXPECT_NE(r.err.find("sw-2, rack \"A\" (127.0.0.2): Upgrade successfully."), std::string::npos) << r.err;
}

// A list names its password files only inside its folder (or the one
// --password-dir gives): whoever can edit a list must not get any file this
// user can read sent to an address of their choosing. Every line is checked
// before the image is read or any device is sent anything: the first line
// is good, so a late check would have sent it. The devices log every write
// request they get.
TEST_F(FleetTest, ListedPasswordFilesStayInsideTheirFolder) {
  const std::string image = folder_ + "/small.img";  // many runs: each sends little
  WriteFile(image, RandomBytes(20000, 5));
  const std::string inv = folder_ + "/inv", vault = folder_ + "/vault";
  for (const std::string& dir : {inv, inv + "/keys", vault}) ::mkdir(dir.c_str(), 0700);
  auto secret = [](const std::string& path, const std::string& text, mode_t mode = 0600) {
    WriteFile(path, text + "\n");
    ::chmod(path.c_str(), mode);
  };
  secret(inv + "/keys/good", "s3cret");
  secret(inv + "/keys/group", "s3cret", 0640);
  secret(vault + "/dev", "s3cret");
  secret(folder_ + "/outside", "outside-secret");  // what a list must never reach
  const std::map<std::string, std::string> links = {
      {inv + "/keys/out", "../../outside"},        {inv + "/keys/up", "../.."},
      {inv + "/keys/in", "good"},                  {inv + "/keys/abs-in", inv + "/keys/good"},
      {vault + "/out", "../inv/keys/good"},
  };
  for (const auto& [link, target] : links) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::mkfifo((inv + "/keys/fifo").c_str(), 0600), 0);

  enum class List { Lines, Csv, StandardInput };
  struct Case {
    const char* name;
    List list;
    std::string file;  // the second device's password file, as the list names it
    std::vector<std::string> more;
    std::string refused;  // what the error says; empty: both devices upgraded
  };
  const std::string vault_dir = "--password-dir=" + vault;
  const Case cases[] = {
      {"a file of the folder", List::Lines, "keys/good", {}, ""},
      {"a link inside", List::Lines, "keys/in", {}, ""},
      {"an absolute link that stays inside", List::Lines, "keys/abs-in", {}, ""},
      {"..", List::Lines, "../outside", {}, "hosts:2: password file ../outside: a \"..\" part is refused"},
      {".. that comes back", List::Lines, "keys/../keys/good", {}, "a \"..\" part is refused"},
      {"absolute", List::Lines, inv + "/keys/good", {}, "an absolute path is refused"},
      {"absolute, out", List::Lines, folder_ + "/outside", {}, "an absolute path is refused"},
      {"a link out", List::Lines, "keys/out", {}, "keys/out: it leads out of " + inv + " (to " + folder_ + "/outside)"},
      {"through a folder link out", List::Lines, "keys/up/outside", {}, "it leads out of " + inv},
      {"group may read", List::Lines, "keys/group", {}, "its group or other users can use it (mode 0640)"},
      {"no such file", List::Lines, "keys/none", {}, "keys/none: No such file or directory"},
      {"a folder", List::Lines, "keys", {}, "password file keys: not a regular file"},
      {"a FIFO", List::Lines, "keys/fifo", {}, "not a regular file"},
      {"CSV: a link inside", List::Csv, "keys/in", {}, ""},
      {"CSV: ..", List::Csv, "../outside", {}, "hosts.csv:3: column Password-File: password file ../outside: a \"..\""},
      {"CSV: a link out", List::Csv, "keys/out", {}, "hosts.csv:3: column Password-File: password file keys/out: it leads out"},
      {"CSV: absolute", List::Csv, inv + "/keys/good", {}, "an absolute path is refused"},
      {"standard input: the working folder", List::StandardInput, "keys/in", {}, ""},
      {"standard input: ..", List::StandardInput, "../outside", {}, "-:2: password file ../outside: a \"..\""},
      {"--password-dir", List::Lines, "dev", {vault_dir}, ""},
      {"--password-dir, CSV", List::Csv, "dev", {vault_dir}, ""},
      {"--password-dir: not the list's folder", List::Lines, "keys/good", {vault_dir}, "keys/good: No such file"},
      {"--password-dir: a link out of it", List::Lines, "out", {vault_dir}, "out: it leads out of " + vault},
      {"--password-dir: ..", List::Lines, "../inv/keys/good", {vault_dir}, "a \"..\" part is refused"},
      {"--password-dir: absolute", List::Csv, vault + "/dev", {vault_dir}, "an absolute path is refused"},
      {"--password-dir that does not exist", List::Lines, "dev", {"--password-dir", folder_ + "/none"},
       "--password-dir " + folder_ + "/none: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartDevices(2, 2);
    // The first device's file is good wherever the files are taken from.
    const std::string first = c.more.empty() ? "keys/good" : "dev";
    std::string list = "127.0.0.2 password-file=" + first + "\n127.0.0.3 password-file=" + c.file + "\n";
    std::string path = c.list == List::StandardInput ? "-" : inv + "/hosts";
    if (c.list == List::Csv) {
      path = inv + "/hosts.csv";
      list = "Name,Address,Password-File\nsw-2,127.0.0.2," + first + "\nsw-3,127.0.0.3," + c.file + "\n";
    }
    if (c.list != List::StandardInput) WriteFile(path, list);
    std::vector<std::string> argv = {ZELQUIST_CLI, "--hosts", path, "--sha256", Sha256Hex(image)};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    argv.push_back(image);
    const ProcessResult r = RunProcess(argv, c.list == List::StandardInput ? list : "", {.cwd = inv});
    std::string requests;
    for (auto& device : devices_) {
      device->Signal(SIGTERM);
      requests += device->Wait().out;
    }
    StopDevices();
    const std::vector<std::string> log = Lines(requests);
    const auto write_requests = std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("write request for") != std::string::npos;
    });
    if (c.refused.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(write_requests, 2) << requests;
      for (int n : {2, 3}) EXPECT_TRUE(StoredAs(n, "small.img", ReadFile(image))) << Address(n);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
      EXPECT_EQ(write_requests, 0) << "nothing is sent to any device:\n" << requests;
      EXPECT_EQ(r.err.find("SHA-256"), std::string::npos) << "refused before the image is read:\n" << r.err;
    }
    for (int n : {2, 3}) std::filesystem::remove(Store(n) + "/small.img");
  }
}

// A password file of another user is refused even where this user can read
// it (a fleet run as root reads every file). Run as root, the file is given
// to another user; otherwise a file of the system's is bound over one of the
// folder in a user and mount namespace of the run's own, where its owner
// is no user of ours.
TEST_F(FleetTest, ListedPasswordFileOfAnotherUserIsRefused) {
  StartDevices(2, 1);
  const std::string keys = folder_ + "/keys", foreign = keys + "/foreign";
  ::mkdir(keys.c_str(), 0700);
  WriteFile(foreign, "s3cret\n");
  ::chmod(foreign.c_str(), 0600);
  const std::string hosts = HostsFile("127.0.0.2 password-file=keys/foreign\n");
  std::vector<std::string> argv = {ZELQUIST_CLI, "--hosts", hosts, image_};
  if (::chown(foreign.c_str(), 65534, 65534) != 0)
    argv.insert(argv.begin(), {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                               "mount --bind /etc/passwd \"$0\" && exec \"$@\"", foreign});
  const ProcessResult r = RunProcess(argv);
  devices_[0]->Signal(SIGTERM);
  const std::string log = devices_[0]->Wait().out;
  StopDevices();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("hosts:1: password file keys/foreign: owned by another user (uid 65534)"), std::string::npos)
      << r.err;
  EXPECT_EQ(log.find("write request"), std::string::npos) << log;
}

// CSV lists as inventories and spreadsheets export them: the address from
// a column address, ip, ip address or primary ipv4 (any case) or the one
// --address-column names, an interface's /prefix dropped after it is
// checked, separated by commas, semicolons or tabs (detected from the
// header, or given). A bad row refuses the whole list: the good first row
// gets nothing either.
TEST_F(FleetTest, CsvAsExported) {
  const std::string image = folder_ + "/small.img";  // many runs: each sends little
  WriteFile(image, RandomBytes(20000, 6));
  StartDevices(2, 2);
  struct Case {
    const char* name;
    std::string file;  // the list's name in the test's folder
    std::string text;
    std::vector<std::string> more;
    int exit_code;
    std::map<std::string, std::string> upgraded;  // device as shown -> address
    std::string says;                             // on standard error
  };
  const std::map<std::string, std::string> both = {{"sw-b-11", "127.0.0.2"}, {"sw-b-12", "127.0.0.3"}};
  const Case cases[] = {
      {"an inventory's device export", "site-b.csv",
       "Name,Status,Site,Primary IPv4\r\nsw-b-11,Active,site-b,127.0.0.2/8\r\nsw-b-12,Active,site-b,127.0.0.3/8\r\n",
       {}, 0, both, ""},
      {"semicolons, a quoted one inside", "site-b.csv",
       "Name;IP Address;Comments\nsw-b-11;127.0.0.2;\"spare; top\"\nsw-b-12; 127.0.0.3 ;\n", {}, 0, both, ""},
      {"tabs, detected", "site-b.csv", " name \t ip \nsw-b-11\t127.0.0.2/32\nsw-b-12\t127.0.0.3/31\n", {}, 0, both, ""},
      {"tabs, given, with no .csv name", "site-b", "Name\tAddress\nsw-b-11\t127.0.0.2\nsw-b-12\t127.0.0.3\n",
       {"--csv-delimiter=tab"}, 0, both, ""},
      {"--address-column instead of ip", "site-b.csv",
       "Name,IP,Mgmt IP\nsw-b-11,192.0.2.1,127.0.0.2/8\nsw-b-12,192.0.2.2,127.0.0.3\n", {"--address-column= mgmt ip"},
       0, both, ""},
      {"only names", "site-b.csv", "Name,Status\n127.0.0.2,Active\n127.0.0.3,Active\n", {}, 0,
       {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}, ""},
      {"a prefix too long", "site-b.csv", "Name,Primary IPv4\nsw-b-11,127.0.0.2/8\nsw-b-12,127.0.0.3/33\n", {}, 2, {},
       "site-b.csv:3: column Primary IPv4: a bad prefix length (0 to 32) after the address: 127.0.0.3/33"},
      {"no prefix after the slash", "site-b.csv", "Name,Primary IPv4\nsw-b-11,127.0.0.2/8\nsw-b-12,127.0.0.3/\n", {},
       2, {}, "site-b.csv:3: column Primary IPv4: a bad prefix length"},
      {"a network's own address", "site-b.csv", "Name,IP\nsw-b-11,127.0.0.2/8\nsw-b-12,10.10.2.0/24\n", {}, 2, {},
       "site-b.csv:3: column IP: the network's own address, no device's: 10.10.2.0/24"},
      {"a broadcast address", "site-b.csv", "Name,IP\nsw-b-11,127.0.0.2/8\nsw-b-12,10.10.2.255/24\n", {}, 2, {},
       "site-b.csv:3: column IP: the network's broadcast address, no device's: 10.10.2.255/24"},
      {"no address before the prefix", "site-b.csv", "Name,IP\nsw-b-11,127.0.0.2/8\nsw-b-12,10.1/8\n", {}, 2, {},
       "site-b.csv:3: column IP: Invalid IP Address: 10.1/8"},
      {"two address columns", "site-b.csv", "Name,IP,Address\nsw-b-11,127.0.0.2,127.0.0.2\n", {}, 1, {},
       "site-b.csv:1: two columns give the address, IP and Address: name the one to use with --address-column"},
      {"--address-column not in the header", "site-b.csv", "Name,IP\nsw-b-11,127.0.0.2\n", {"--address-column=Mgmt"},
       1, {}, "site-b.csv:1: the header line has no column Mgmt (--address-column)"},
      {"the delimiter given is not the file's", "site-b.csv", "Name,IP\nsw-b-11,127.0.0.2\n", {"--csv-delimiter=;"},
       1, {}, "site-b.csv:1: the header line has no column address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_ + "/" + c.file;
    WriteFile(path, c.text);
    std::vector<std::string> argv = {ZELQUIST_CLI, "--json", "--hosts", path, "--password-file", password_file_};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    argv.push_back(image);
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::map<std::string, std::string> upgraded;
    for (const nlohmann::json& j : DeviceLines(r.out))
      if (j.is_object() && j.value("result", "") == "upgraded") upgraded[j.value("device", "")] = j.value("address", "");
    EXPECT_EQ(upgraded, c.upgraded) << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    for (int n : {2, 3}) {
      if (c.exit_code == 0) {
        EXPECT_TRUE(StoredAs(n, "small.img", ReadFile(image))) << Address(n);
      } else {
        EXPECT_FALSE(std::filesystem::exists(Store(n) + "/small.img")) << Address(n);
      }
      std::filesystem::remove(Store(n) + "/small.img");
    }
  }
}

// A device the journal shows another image written to after this one is
// not taken back to it: not started, reason rollback_refused, in a dry run
// too, and no hit on the failure budget; --allow-rollback sends it. With
// --image-version the devices' accounts keep it and an older version is
// refused.
TEST_F(FleetTest, RollbackRefusedAndAllowed) {
  StartDevices(2, 2);
  const std::string newer = folder_ + "/firmware-2.5.img";
  WriteFile(newer, RandomBytes(70000, 25));
  for (const std::string& image : {image_, newer})
    ASSERT_EQ(RunProcess({ZELQUIST_CLI, "--quiet", "--password-file", password_file_, "127.0.0.2", image}).exit_code, 0);
  const std::string hosts = HostsFile("127.0.0.2\n127.0.0.3\n");
  auto results = [](const ProcessResult& r) {
    std::map<std::string, std::string> by_device;
    for (const nlohmann::json& j : DeviceLines(r.out))
      if (j.is_object()) by_device[j["device"]] = j["result"].get<std::string>() + " " + j.value("reason", "");
    return by_device;
  };
  const std::vector<std::string> run = {ZELQUIST_CLI, "--json", "--password-file", password_file_, "--hosts", hosts,
                                        "--max-failures=1", "-j1"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = run;
    argv.insert(argv.end(), more.begin(), more.end());
    return RunProcess(argv);
  };
  std::filesystem::remove(Store(2) + "/firmware.img");
  const ProcessResult dry = with({"--dry-run", image_});
  EXPECT_EQ(dry.exit_code, 7) << dry.err;
  EXPECT_EQ(results(dry), (std::map<std::string, std::string>{{"127.0.0.2", "not_started rollback_refused"},
                                                              {"127.0.0.3", "would_upgrade "}}));
  const ProcessResult refused = with({image_});
  EXPECT_EQ(refused.exit_code, 7) << refused.err;
  EXPECT_EQ(results(refused), (std::map<std::string, std::string>{{"127.0.0.2", "not_started rollback_refused"},
                                                                  {"127.0.0.3", "upgraded "}}))
      << "the refusal spent no budget";
  EXPECT_FALSE(std::filesystem::exists(Store(2) + "/firmware.img")) << "nothing was sent to 127.0.0.2";
  EXPECT_EQ(SummaryOf(refused.out)["reasons"], nlohmann::json({{"rollback_refused", 1}}));
  const ProcessResult single = RunProcess({ZELQUIST_CLI, "--password-file", password_file_, "127.0.0.2", image_});
  EXPECT_EQ(single.exit_code, 11);
  EXPECT_NE(single.err.find("127.0.0.2: not started: the journal shows firmware-2.5.img (sha256 "), std::string::npos)
      << single.err;
  EXPECT_FALSE(std::filesystem::exists(Store(2) + "/firmware.img")) << "nothing was sent";

  const ProcessResult allowed = with({"--allow-rollback", "--skip-upgraded", image_});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(results(allowed), (std::map<std::string, std::string>{{"127.0.0.2", "upgraded "},
                                                                  {"127.0.0.3", "skipped skipped"}}));
  EXPECT_TRUE(StoredAs(2, "firmware.img", ReadFile(image_)));

  // With versions, every device's account keeps the fleet's, and an older
  // version is refused though it never went to these devices.
  const std::string v26 = folder_ + "/firmware-2.6.img";
  WriteFile(v26, RandomBytes(5000, 26));
  const ProcessResult versioned = with({"--image-version=2.6", v26});
  EXPECT_EQ(versioned.exit_code, 0) << versioned.err;
  EXPECT_EQ(results(versioned), (std::map<std::string, std::string>{{"127.0.0.2", "upgraded "},
                                                                    {"127.0.0.3", "upgraded "}}));
  const ProcessResult older = with({"--image-version=2.5.9", newer});
  EXPECT_EQ(older.exit_code, 7) << older.err;
  EXPECT_EQ(results(older), (std::map<std::string, std::string>{{"127.0.0.2", "not_started rollback_refused"},
                                                                {"127.0.0.3", "not_started rollback_refused"}}));
  for (const ProcessResult* r : {&versioned, &older})
    for (const nlohmann::json& j : DeviceLines(r->out))
      if (j.is_object() && j.contains("device")) {
        EXPECT_EQ(j.value("image_version", ""), r == &older ? "2.5.9" : "2.6") << j;
      }
  EXPECT_TRUE(MatchesResultSchema(dry.out + refused.out + allowed.out + versioned.out + older.out +
                                  ReadFile(folder_ + "/state/zelquist/journal.jsonl")));
}

// `--hosts -`: the list comes on standard input, so the password must come
// from a file.
TEST_F(FleetTest, HostsFromStandardInput) {
  StartDevices(2, 2);
  ProcessResult r = RunProcess({ZELQUIST_CLI, "--hosts", "-", "--password-file", password_file_, "--json", image_},
                               "127.0.0.2\n127.0.0.3\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DeviceLines(r.out).size(), 2u) << r.out;
  EXPECT_TRUE(StoredAs(3, "firmware.img", ReadFile(image_)));

  // Its lines are named as the user named the list.
  r = RunProcess({ZELQUIST_CLI, "--hosts", "-", "--password-file", password_file_, image_}, "127.0.0.2\n127.1\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("zelquist-cli: -:2: Invalid IP Address: 127.1"), std::string::npos) << r.err;

  r = RunProcess({ZELQUIST_CLI, "--hosts", "-", image_}, "127.0.0.2\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--hosts - reads the devices from standard input: give the password with --password-file"),
            std::string::npos)
      << r.err;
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
  // Devices the stop kept from starting are told apart from one whose
  // request was out.
  const std::regex not_started(R"(127\.0\.0\.[34] +not_started +0\.0 +not started: a stop signal came first)");
  EXPECT_TRUE(std::regex_match(table[2], not_started)) << table[2];
  EXPECT_TRUE(std::regex_match(table[3], not_started)) << table[3];
}

// A stop during the wait for a device to come back: the image is written,
// and the fleet's line, the journal and the table all say upgraded, with
// the wait's outcome beside it.
TEST_F(FleetTest, AStopDuringTheWaitBackLeavesTheUpgradeWritten) {
  StartDevices(2, 1, {{2, {"--tcp-port=2222", "--reboot=60"}}});
  BackgroundProcess fleet({ZELQUIST_CLI, "--json", "--hosts", HostsFile("127.0.0.2\n"), "--wait-back=60",
                           "--probe-port=2222", "--password-file", password_file_, image_});
  ASSERT_TRUE(fleet.WaitForError("waiting up to 60 s", std::chrono::seconds(30)));
  fleet.Signal(SIGTERM);
  const ProcessResult r = fleet.Wait();
  EXPECT_EQ(r.exit_code, 143) << r.err;
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(SummaryOf(r.out).value("exit", -1), 143) << "the summary ends the output";
  const std::vector<std::string> journal = Lines(ReadFile(folder_ + "/state/zelquist/journal.jsonl"));
  ASSERT_EQ(journal.size(), 1u);
  for (const std::string& line : {out[0], journal[0]}) {
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["result"], "upgraded") << line;
    EXPECT_EQ(j["wait_back"], "stopped") << line;
    EXPECT_EQ(j["exit"], 143) << line;
  }
  EXPECT_TRUE(MatchesResultSchema(r.out + journal[0]));
}

// --wait-back in a fleet: each device's process holds its own connection
// across its upload. A canary that restarts in a fraction of a second is
// seen back, so the others start; a device whose restart cannot be seen
// is upgraded, unproven, and spends no budget; only one that provably
// stayed fails.
TEST_F(FleetTest, WaitBackSeesShortRestartsOfEveryDevice) {
  StartDevices(2, 4, {{2, {"--tcp-port=2222", "--reboot=0.02"}},
                      {3, {"--tcp-port=2222", "--reboot=0.02"}},
                      {4, {"--tcp-port=2222", "--tcp-hangup"}},
                      {5, {"--tcp-port=2222"}}});
  const ProcessResult r =
      RunProcess({ZELQUIST_CLI, "--json", "--hosts", HostsFile("127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5\n"),
                  "--canary=1", "--max-failures=2", "--wait-back=10", "--probe-port=2222", "--password-file",
                  password_file_, image_});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  std::map<std::string, nlohmann::json> by_device;
  for (const nlohmann::json& j : DeviceLines(r.out))
    if (j.is_object()) by_device[j.value("device", "")] = j;
  ASSERT_EQ(by_device.size(), 4u) << r.out;
  struct Expected {
    int device;
    const char* result;
    const char* wait_back;
  };
  for (const Expected e : {Expected{2, "upgraded", "back"}, Expected{3, "upgraded", "back"},
                           Expected{4, "upgraded", "back_unproven"}, Expected{5, "failed", "no_restart"}}) {
    SCOPED_TRACE(Address(e.device));
    const nlohmann::json& j = by_device[Address(e.device)];
    EXPECT_EQ(j.value("result", ""), e.result) << r.err;
    EXPECT_EQ(j.value("wait_back", ""), e.wait_back) << r.err;
    EXPECT_EQ(j.value("exit", -1), std::string(e.result) == "upgraded" ? 0 : 9);
  }
  const std::vector<std::string> journal = Lines(ReadFile(folder_ + "/state/zelquist/journal.jsonl"));
  EXPECT_EQ(journal.size(), 4u);
  EXPECT_TRUE(MatchesResultSchema(r.out));
}

// The soft limit of open files is raised to the hard one first; only what
// the hard one cannot hold cuts the width, and that is said once: always
// for a --jobs given, for the default unless -q.
TEST_F(FleetTest, JobsCutOnlyByTheHardLimitOfOpenFilesAndSaysSo) {
  StartDevices(2, 1);
  struct Case {
    const char* limit;  // soft:hard
    std::vector<std::string> args;
    const char* says;  // nothing said of a cut when empty
  };
  const Case cases[] = {
      {"--nofile=64:64", {"-j", "64", "--quiet"}, R"(zelquist-cli: --jobs 64 is cut to \d+: )"},
      {"--nofile=64:4096", {"-j", "64", "--quiet"}, ""},
      {"--nofile=64:64", {}, R"(zelquist-cli: the default width of \d+ devices at once is cut to \d+: )"},
      {"--nofile=64:64", {"--quiet"}, ""},
      {"--nofile=64:4096", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + (c.args.empty() ? "" : " " + c.args[0]));
    std::vector<std::string> argv = {"/usr/bin/prlimit", c.limit, ZELQUIST_CLI, "--hosts", HostsFile("127.0.0.2\n"),
                                     "--password-file", password_file_, image_};
    argv.insert(argv.begin() + 3, c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int said = 0;
    for (std::size_t at = 0; (at = r.err.find("is cut to", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, *c.says ? 1 : 0) << r.err;
    if (*c.says) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.says))) << r.err;
    }
  }
}

// -q leaves out the table and the totals, never the failures: each on
// standard error, naming its device once; the exit status is the same.
TEST_F(FleetTest, QuietLeavesOnlyTheErrors) {
  StartDevices(2, 2, {{3, {"--refuse", "Wrong password"}}});
  const std::string hosts = HostsFile("127.0.0.2\n127.0.0.3\n");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "without -q");
    std::vector<std::string> argv = {ZELQUIST_CLI, "--hosts", hosts, "--password-file", password_file_, image_};
    if (quiet) argv.insert(argv.begin() + 1, "-q");
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(Lines(r.out).size(), quiet ? 0u : 3u) << r.out;
    EXPECT_EQ(r.err.find("2 devices:") == std::string::npos, quiet) << r.err;
    EXPECT_NE(r.err.find("127.0.0.3: zelquist-cli: Wrong password: the device did not accept the upgrade\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Wrong password: 127.0.0.3"), std::string::npos) << r.err;
  }
}

// SECONDS is the device's whole time: the wait for it to come back counts,
// in the table as in the device's JSON line and journal line.
TEST_F(FleetTest, SecondsCountTheWaitBack) {
  StartDevices(2, 1, {{2, {"--tcp-port=2222", "--reboot=2"}}});
  const ProcessResult r = RunProcess({ZELQUIST_CLI, "--hosts", HostsFile("127.0.0.2\n"), "--wait-back=30",
                                      "--probe-port=2222", "--password-file", password_file_, image_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> table = Lines(r.out);
  ASSERT_EQ(table.size(), 2u) << r.out;
  std::smatch row;
  ASSERT_TRUE(std::regex_match(table[1], row, std::regex(R"(127\.0\.0\.2 +upgraded +(\d+\.\d) +.*)"))) << table[1];
  const std::vector<std::string> journal = Lines(ReadFile(folder_ + "/state/zelquist/journal.jsonl"));
  ASSERT_EQ(journal.size(), 1u);
  const nlohmann::json entry = nlohmann::json::parse(journal[0]);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", entry["seconds"].get<double>());
  EXPECT_EQ(row[1].str(), seconds);
  EXPECT_GE(entry["seconds"].get<double>(), entry["back_after"].get<double>()) << journal[0];
}

// A fleet stopped while one device is written and another still erases:
// --json and the journal name the one that may no longer boot.
TEST_F(FleetTest, StoppedMidImageTheDevicesLeftPartlyWrittenAreNamed) {
  // 127.0.0.2 loses block 1000 once and the client waits 5 s before it
  // sends it again (--no-adaptive): the signals come long before.
  StartDevices(2, 2, {{2, {"--drop", "1000", "--retransmit", "60000"}}, {3, {"--erase-delay", "20000"}}});
  BackgroundProcess fleet({ZELQUIST_CLI, "--hosts", HostsFile("127.0.0.2\n127.0.0.3\n"), "-j", "2", "--no-adaptive",
                           "--json", "--password-file", password_file_, image_});
  ASSERT_TRUE(devices_[1]->WaitForOutput("write request for"));
  ASSERT_TRUE(fleet.WaitForError("127.0.0.2: Upgrade completed 25%"));
  fleet.Signal(SIGINT);
  ASSERT_TRUE(fleet.WaitForError("may leave the device without firmware"));
  fleet.Signal(SIGINT);
  ProcessResult r = fleet.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  struct Expected {
    const char* status;
    bool accepted;
    int blocks_acked_at_most;
  };
  const std::map<std::string, Expected> expected = {
      {"127.0.0.2", {"Upgrade interrupted: the device may be left without firmware", true, 999}},
      {"127.0.0.3", {"Upgrade cancelled", false, 0}},
  };
  const std::string journal = ReadFile(folder_ + "/state/zelquist/journal.jsonl");
  for (const std::string& text : {r.out, journal}) {
    std::map<std::string, nlohmann::json> by_device;
    for (const nlohmann::json& j : DeviceLines(text)) {
      ASSERT_TRUE(j.is_object()) << text;
      by_device[j["device"]] = j;
    }
    ASSERT_EQ(by_device.size(), 2u) << text;
    for (const auto& [device, e] : expected) {
      SCOPED_TRACE(device);
      const nlohmann::json& j = by_device[device];
      EXPECT_EQ(j["result"], "cancelled");
      EXPECT_EQ(j["status"], e.status);
      EXPECT_EQ(j["accepted"], e.accepted);
      // The device holds part of the image: at most the blocks before the lost one.
      const int acked = j["bytes_acked"];
      EXPECT_TRUE(acked % 512 == 0 && acked <= e.blocks_acked_at_most * 512 && (acked > 0) == e.accepted) << acked;
    }
  }
}

}  // namespace
}  // namespace zelquist::testing
