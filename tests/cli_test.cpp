// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/child_process.h"
#include "tests/result_schema.h"
#include "tests/scratch_files.h"
#include "tests/tftpd_server.h"

namespace zelquist::testing {
namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeScratchDir("cli");
    ::mkdir((folder_ + "/store").c_str(), 0755);
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    image_ = folder_ + "/firmware.img";
    WriteFile(image_, RandomBytes(100000, 11));
  }
  void TearDown() override { RemoveTree(folder_); }

  // A device on 127.0.0.1:69 with the given extra options.
  std::unique_ptr<BackgroundProcess> StartDevice(std::vector<std::string> extra) {
    std::vector<std::string> argv = {ZELQUIST_DEVICE, "--store", folder_ + "/store", "--password", "s3cret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto device = std::make_unique<BackgroundProcess>(argv);
    EXPECT_TRUE(device->WaitForOutput("listening on")) << "the device did not start";
    return device;
  }

  ProcessResult Cli(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), ZELQUIST_CLI);
    return RunProcess(args, input);
  }

  // The image's SHA-256 as coreutils computes it.
  std::string Sha256Sum() const {
    const ProcessResult r = RunProcess({"/usr/bin/sha256sum", image_});
    return r.out.substr(0, 64);
  }

  // The lines of devices and run errors; a --json run's closing summary is
  // left out (Summary() has it).
  std::vector<nlohmann::json> JsonLines(const std::string& text) const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    std::erase_if(lines, [](const nlohmann::json& j) { return j.is_object() && j.value("result", "") == "summary"; });
    return lines;
  }
  // The summary that ends a --json run's output; null when the last line is none.
  nlohmann::json Summary(const std::string& text) const {
    const std::size_t start = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const nlohmann::json last = nlohmann::json::parse(text.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
    return last.is_object() && last.value("result", "") == "summary" ? last : nlohmann::json();
  }
  // The one device line of a run, warnings left out; null unless there is
  // exactly one.
  nlohmann::json DeviceLine(const std::string& out) const {
    std::vector<nlohmann::json> lines = JsonLines(out);
    std::erase_if(lines, [](const nlohmann::json& j) { return j["result"] == "warning"; });
    return lines.size() == 1 ? lines[0] : nlohmann::json();
  }
  std::vector<nlohmann::json> Journal() const { return JsonLines(ReadFile(folder_ + "/state/zelquist/journal.jsonl")); }

  // zelquist-cli with etc_hosts bound over /etc/hosts in a mount namespace
  // of its own, inside the test's namespaces.
  ProcessResult CliWithHosts(const std::string& etc_hosts, std::vector<std::string> args, const std::string& input) {
    const std::string file = folder_ + "/etc-hosts";
    WriteFile(file, etc_hosts);
    std::vector<std::string> argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"", file, ZELQUIST_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input);
  }

  // A device on address:69 storing into store/, started in the background.
  std::unique_ptr<BackgroundProcess> StartDeviceAt(const std::string& address, const std::string& store,
                                                   std::vector<std::string> extra = {}) {
    ::mkdir(store.c_str(), 0755);
    std::vector<std::string> argv = {ZELQUIST_DEVICE, "--listen=" + address + ":69", "--store", store, "--password",
                                     "s3cret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto device = std::make_unique<BackgroundProcess>(argv);
    EXPECT_TRUE(device->WaitForOutput("listening on")) << address;
    return device;
  }

  static std::size_t WriteRequestsHeard(BackgroundProcess& device) {
    device.Signal(SIGTERM);
    const std::string heard = device.Wait().out;
    std::size_t requests = 0;
    for (std::size_t at = 0; (at = heard.find("write request", at)) != std::string::npos; ++at) ++requests;
    return requests;
  }

  std::string StoredSettings() const { return ReadFile(folder_ + "/config/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg"); }

  std::string folder_;
  std::string image_;
};

TEST_F(CliTest, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> device;  // no device when empty
    std::vector<std::string> args;
    std::string password;
    int exit_code;
    const char* says;  // on standard error or output
  };
  const std::string image = folder_ + "/firmware.img";
  const Case cases[] = {
      {"upgraded", {"--erase-delay", "200"}, {"127.0.0.1", image}, "s3cret\n", 0,
       "Upgrade successfully."},
      {"wrong password", {"--once"}, {"--tries", "1", "127.0.0.1", image}, "guess\n", 4, "Wrong password"},
      {"no answer at all", {"--silent"}, {"--tries", "1", "127.0.0.1", image}, "s3cret\n", 8,
       "device not response  retry 1/1"},
      {"invalid address", {}, {"0.0.0.0", image}, "s3cret\n", 2, "Invalid IP Address"},
      {"missing image", {}, {"127.0.0.1", folder_ + "/none.img"}, "s3cret\n", 3, "File open error"},
      {"no image given", {}, {"127.0.0.1"}, "", 1, "expected IP and IMAGE"},
      {"password on the command line", {}, {"--password", "x", "127.0.0.1", image}, "", 1, "never taken"},
      {"a lost block goes again within its one try", {"--drop", "5"}, {"--tries", "1", "127.0.0.1", image}, "s3cret\n",
       0, "Upgrade successfully."},
      {"without re-sends a lost block costs its one try", {"--drop", "5"},
       {"--no-adaptive", "--tries", "1", "127.0.0.1", image}, "s3cret\n", 5, "device not response  retry 1/1"},
      // Nothing is cut or read another way than the user meant.
      {"octal address part", {}, {"192.168.001.010", image}, "s3cret\n", 2, "Invalid IP Address"},
      {"short form: 1.2.3 is no 1.2.0.3", {}, {"1.2.3", image}, "s3cret\n", 2, "Invalid IP Address"},
      {"path over 255 bytes", {}, {"127.0.0.1", "/" + std::string(255, 'p') + ".img"}, "s3cret\n", 3,
       "The image path is too long"},
      {"password over 127 bytes", {}, {"127.0.0.1", image}, std::string(128, 'w') + "\n", 1,
       "The password is too long"},
      {"empty image", {}, {"127.0.0.1", folder_ + "/empty.img"}, "s3cret\n", 3, "The image file is empty"},
      {"block size below 8", {}, {"--blksize", "7", "127.0.0.1", image}, "s3cret\n", 1, "--blksize needs a number"},
      {"window of 0", {}, {"--windowsize", "0", "127.0.0.1", image}, "s3cret\n", 1, "--windowsize needs a number"},
      {"options a device ignores: lock-step", {"--drop", "5"},
       {"--blksize", "1428", "--windowsize", "16", "--tries", "1", "127.0.0.1", image}, "s3cret\n", 0,
       "Upgrade successfully."},
      {"options the device takes, a block lost in a window", {"--options", "--drop", "5"},
       {"--blksize", "1428", "--windowsize", "16", "--tries", "1", "127.0.0.1", image}, "s3cret\n", 0,
       "Upgrade successfully."},
      {"time-out of 0", {}, {"--timeout", "0", "127.0.0.1", image}, "s3cret\n", 1, "--timeout needs seconds"},
      {"the size and a time-out to a device that takes them", {"--options", "--capacity", "1000000"},
       {"--tsize", "--timeout", "2", "127.0.0.1", image}, "s3cret\n", 0, "Upgrade successfully."},
      {"the size to a device that ignores it", {"--capacity", "1000000"}, {"--tsize", "127.0.0.1", image},
       "s3cret\n", 0, "Upgrade successfully."},
      {"no size told: the flash fills at a block", {"--capacity", "100"}, {"--tries", "1", "127.0.0.1", image},
       "s3cret\n", 5, "Disk full"},
  };
  WriteFile(folder_ + "/empty.img", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BackgroundProcess> device;
    if (!c.device.empty()) device = StartDevice(c.device);
    ProcessResult r = Cli(c.args, c.password);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    // The device stores the image after its last acknowledgement.
    if (device && c.exit_code == 0) {
      EXPECT_TRUE(device->WaitForOutput("stored "));
    }
  }
  EXPECT_TRUE(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/config")) << "nothing is stored without --save";
}

// A device told the image's size that says its flash cannot hold it has
// refused before it erased anything: one request, its words, no retry.
TEST_F(CliTest, SizeToldToAFlashTooSmallEndsAtOnce) {
  auto device = StartDevice({"--options", "--capacity", "100"});
  ProcessResult r = Cli({"--tsize", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("Disk full"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retry"), std::string::npos) << r.err;
  ASSERT_TRUE(device->WaitForOutput("refused: "));
  EXPECT_FALSE(device->WaitForOutput("write request", 2, std::chrono::milliseconds(0))) << "asked once";
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/store/firmware.img"));
}

// The simulated device takes the options only when told to, and says so.
TEST_F(CliTest, DeviceTakesOptionsOnlyWhenToldTo) {
  for (const bool takes : {true, false}) {
    auto device = StartDevice(takes ? std::vector<std::string>{"--options"} : std::vector<std::string>{});
    ProcessResult r = Cli({"--blksize", "1000", "--windowsize", "4", "127.0.0.1", image_}, "s3cret\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(device->WaitForOutput("stored ")) << takes;
    // Said before the image was stored, so already read.
    EXPECT_EQ(device->WaitForOutput("options taken: blksize 1000, windowsize 4", std::chrono::milliseconds(0)), takes);
    EXPECT_TRUE(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image_)) << takes;
  }
}

// The stored ADAPTIVE_RETRANSMIT 0 gives one send per 5-second try: the
// same lost block now ends a one-try run.
TEST_F(CliTest, StoredAdaptiveRetransmitOffGivesOneSendPerTry) {
  auto device = StartDevice({"--drop", "5"});
  ::mkdir((folder_ + "/config").c_str(), 0755);
  ::mkdir((folder_ + "/config/zelquist").c_str(), 0755);
  WriteFile(folder_ + "/config/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg",
            "[HKEY_LOCAL_MACHINE\\Software\\Orvanta\\zelquist]\n\"ADAPTIVE_RETRANSMIT\"=dword:00000000\n");
  ProcessResult r = Cli({"--tries", "1", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("device not response  retry 1/1"), std::string::npos) << r.out << r.err;
}

TEST_F(CliTest, SaveStoresAddressPathAndStoredCountNeverThePassword) {
  auto device = StartDevice({"--once"});
  const std::string password_file = folder_ + "/password";
  WriteFile(password_file, "s3cret\n");
  ::chmod(password_file.c_str(), 0600);  // others may not read a password
  ProcessResult r = Cli({"--save", "--tries", "7", "--password-file", password_file, "127.0.0.1", image_}, "");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string stored = StoredSettings();
  EXPECT_NE(stored.find("\"TARGET_IP\"=\"127.0.0.1\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"REPEAT_TIMES\"=dword:00000003"), std::string::npos) << "--tries is for one run";
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
}

TEST_F(CliTest, CtrlCCancelsAPendingWaitAtOnce) {
  auto device = StartDevice({"--silent"});
  BackgroundProcess cli({ZELQUIST_CLI, "127.0.0.1", image_}, "s3cret\n");
  // The image is read and the request about to go: the run can be stopped.
  ASSERT_TRUE(cli.WaitForError("SHA-256"));
  const auto start = std::chrono::steady_clock::now();
  cli.Signal(SIGINT);
  ProcessResult r = cli.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "not at the end of the 5-second wait";
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("Upgrade cancelled"), std::string::npos) << r.err;
}

TEST_F(CliTest, UploadsToAStandardTftpServer) {
  if (const std::string why = TftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TftpdServer server;
  ASSERT_TRUE(server.running());
  ProcessResult r = Cli({"127.0.0.1", image_}, "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(server.Stored("firmware.img", 100000) == ReadFile(image_));
}


TEST_F(CliTest, OptionForms) {
  auto device = StartDevice({});
  const std::string password_file = folder_ + "/password";
  WriteFile(password_file, "s3cret\n");
  ::chmod(password_file.c_str(), 0600);  // others may not read a password
  const std::string verdict = "127.0.0.1: Upgrade successfully.\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;  // the whole of standard output, or a part of it when it ends in "..."
    const char* err;  // a part of standard error; nullptr: nothing at all
  };
  const Case cases[] = {
      {{"--version"}, "", 0, "zelquist-cli 1.0.0.1\n", nullptr},
      {{"-V"}, "", 0, "zelquist-cli 1.0.0.1\n", nullptr},
      {{"--help"}, "", 0, "Usage: zelquist-cli [options] DEVICE IMAGE\n...", nullptr},
      {{"-h"}, "", 0, "Usage: zelquist-cli [options] DEVICE IMAGE\n...", nullptr},
      {{"--tries=2", "127.0.0.1", image_}, "s3cret\n", 0, verdict, "Erase flash"},
      {{"--tries", "2", "127.0.0.1", image_}, "s3cret\n", 0, verdict, "Erase flash"},
      {{"127.0.0.1", "--password-file=" + password_file, image_}, "", 0, verdict, "SHA-256"},
      {{"--password-file", password_file, "--sha256", Sha256Sum(), "127.0.0.1", image_}, "", 0, verdict, "SHA-256"},
      {{"-q", "127.0.0.1", image_}, "s3cret\n", 0, verdict, nullptr},
      {{"--quiet", "--json", "127.0.0.1", image_}, "s3cret\n", 0, "{\"schema\":2,\"start\":...", nullptr},
      {{"--tries"}, "", 1, "", "option --tries needs a value"},
      {{"--tries=x", "127.0.0.1", image_}, "", 1, "", "--tries needs a whole number"},
      {{"--bogus", "127.0.0.1", image_}, "", 1, "", "unknown or ambiguous option --bogus"},
      {{"--sha256=abc", "127.0.0.1", image_}, "", 1, "", "--sha256 needs 64 hex digits"},
      {{"-j", "2", "127.0.0.1", image_}, "", 1, "", "--jobs goes with --hosts"},
      {{"--history", "1", "127.0.0.1"}, "", 1, "", "--history takes only a count"},
      {{"--progress=fancy", "127.0.0.1", image_}, "", 1, "", "--progress needs auto, bar or none"},
      {{"--max-time=0", "127.0.0.1", image_}, "", 1, "", "--max-time needs seconds"},
      {{"--device=127.0.0.1", "127.0.0.1", image_}, "", 1, "", "--device goes with --history"},
      {{"--password-dir=" + folder_, "127.0.0.1", image_}, "", 1, "", "--password-dir goes with --hosts"},
      {{"--address-column=IP", "127.0.0.1", image_}, "", 1, "", "--address-column goes with --hosts"},
      {{"--address-column= ", "--hosts=x", image_}, "", 1, "", "--address-column needs a column's heading"},
      {{"--csv-delimiter=|", "--hosts=x", image_}, "", 1, "", "--csv-delimiter needs , ; or tab"},
      {{"--hosts-format=lines", "--csv-delimiter=;", "--hosts=x", image_}, "", 1, "",
       "--address-column and --csv-delimiter go with a CSV list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult r = Cli(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.out.size() > 3 && c.out.ends_with("..."))
      EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 3))) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
    if (c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }

  struct DeviceCase {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const DeviceCase device_cases[] = {
      {{"-V"}, 0, "zelquist-device 1.0.0.1\n"},
      {{"--store=" + folder_ + "/none"}, 1, "No such file or directory"},
      {{"--store", image_}, 1, "not a folder"},
      {{"--listen=127.0.0.1:70000"}, 1, "--listen needs IP:PORT"},
  };
  for (const DeviceCase& c : device_cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ZELQUIST_DEVICE);
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

// `zelquist-cli ... 2>&1 | head -1`: the reader is gone after one line.
TEST_F(CliTest, AClosedOutputNeverStopsTheUpload) {
  auto device = StartDevice({"--once"});
  ProcessSetup head_quits;
  head_quits.close_output = true;
  ProcessResult r = RunProcess({ZELQUIST_CLI, "127.0.0.1", image_}, "s3cret\n", head_quits);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(device->WaitForOutput("stored "));
  EXPECT_TRUE(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image_)) << "the device holds the whole image";
}

TEST_F(CliTest, StandardInputThatCannotBeReadIsNoPassword) {
  auto device = StartDevice({});
  const std::string password_file = folder_ + "/password";
  WriteFile(password_file, "s3cret\n");
  ::chmod(password_file.c_str(), 0600);  // others may not read a password
  struct Case {
    const char* name;
    std::string shell;  // run by sh with $0 = zelquist-cli
    int exit_code;
  };
  const std::string upgrade = "\"$0\" 127.0.0.1 " + image_;
  const Case cases[] = {
      {"standard input is a folder", upgrade + " < /", 1},
      {"standard input closed", upgrade + " <&-", 1},
      {"empty standard input", upgrade + " < /dev/null", 1},
      {"all three closed: nothing lands on a socket",
       "\"$0\" --password-file " + password_file + " 127.0.0.1 " + image_ + " <&- >&- 2>&-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ + "/store/firmware.img");
    ProcessResult r = RunProcess({"/bin/sh", "-c", c.shell, ZELQUIST_CLI});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(device->WaitForOutput("stored "));
    }
    EXPECT_EQ(std::filesystem::exists(folder_ + "/store/firmware.img"), c.exit_code == 0);
    if (c.exit_code) {
      EXPECT_NE(r.err.find("zelquist-cli: cannot read the password: standard input: "), std::string::npos) << r.err;
    }
  }
}

TEST_F(CliTest, DeviceTextReachesNoTerminalRaw) {
  const std::string hostile = "\x1b[2J\x1b[HUpgrade successfully.\r\xc2\x9b" "0m\x07";
  auto device = StartDevice({"--refuse", hostile});
  std::string everything;
  for (std::vector<std::string> args : {std::vector<std::string>{"--tries=1", "127.0.0.1", image_},
                                        {"--tries=1", "--json", "127.0.0.1", image_},
                                        {"--history"}}) {
    ProcessResult r = Cli(args, "s3cret\n");
    everything += r.out + r.err;
    if (args[0] == "--history") continue;
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("\\x1b[2J\\x1b[HUpgrade successfully.\\x0d\\xc2\\x9b0m\\x07\n"), std::string::npos) << r.err;
  }
  for (char c : {'\x1b', '\r', '\x07', '\x9b'}) EXPECT_EQ(everything.find(c), std::string::npos) << int(c);
  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["status"], hostile) << "JSON keeps the text, escaped";
  EXPECT_NE(everything.find("\\u001b[2J"), std::string::npos) << everything;
}

TEST_F(CliTest, Sha256MismatchSendsNothing) {
  BackgroundProcess device({ZELQUIST_DEVICE, "--store", folder_ + "/store", "--password", "s3cret"});
  ASSERT_TRUE(device.WaitForOutput("listening on"));
  const std::string other = std::string(63, '0') + "1";
  ProcessResult r = Cli({"--sha256", other, "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("zelquist-cli: SHA-256 mismatch: " + image_ + ": expected " + other + ", the image has " +
                       Sha256Sum()),
            std::string::npos)
      << r.err;
  device.Signal(SIGTERM);
  EXPECT_EQ(device.Wait().out.find("write request"), std::string::npos) << "nothing reached the device";
}

// A device that answers a block with an ERROR of its own: the attempt ends
// at once, and the device's words are the status, the verdict and the
// journal's, never "device not response".
TEST_F(CliTest, TheDevicesErrorEndsTheTransferWithItsWords) {
  auto device = StartDevice({"--refuse-block=3,flash write failed"});
  const ProcessResult r = Cli({"--json", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 5) << r.err;
  const auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["reason"], "device_error");
  EXPECT_EQ(lines[0]["status"], "flash write failed");
  EXPECT_EQ(lines[0]["device_error"]["message"], "flash write failed");
  EXPECT_EQ(lines[0]["retries"], 1);
  EXPECT_NE(r.err.find("flash write failed: 127.0.0.1: the device refused the image"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retry"), std::string::npos) << "no try after the device's own error: " << r.err;
  EXPECT_EQ(Journal().back()["status"], "flash write failed");
  device->Signal(SIGTERM);
  const std::string heard = device->Wait().out;
  EXPECT_EQ(heard.find("refused block 3"), heard.rfind("refused block 3")) << "block 3 went more than once:\n" << heard;
}

// A device that starts a session per request and empties its image at each
// start, slow enough to the first request that it is repeated: the second
// session starts after the first has written the image, and is served too.
TEST_F(CliTest, ASessionOpenedByARepeatedRequestIsServed) {
  // The first answer comes 1.5 s after the first try ended: a busy host
  // still repeats the request first.
  auto device = StartDevice({"--store-in-place", "--erase-delay=6500"});
  const ProcessResult r = Cli({"--json", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["write_requests"], 2);
  EXPECT_EQ(lines[0]["sessions"], 2);
  EXPECT_NE(r.err.find("The device opened another session: sending the image again"), std::string::npos) << r.err;
  device->Signal(SIGTERM);
  const std::string heard = device->Wait().out;  // every session has ended
  EXPECT_EQ(ReadFile(folder_ + "/store/firmware.img"), ReadFile(image_)) << heard;
}

TEST_F(CliTest, JsonResultsAndHistoryParseBack) {
  auto device = StartDevice({});
  ProcessResult ok = Cli({"--json", "127.0.0.1", image_}, "s3cret\n");
  ProcessResult refused = Cli({"--json", "--tries=1", "127.0.0.1", image_}, "guess\n");
  ProcessResult missing = Cli({"--json", "127.0.0.1", folder_ + "/none.img"}, "s3cret\n");
  struct Case {
    const ProcessResult& run;
    int exit_code;
    const char* result;
    const char* status;
    bool loaded;
    nlohmann::json reason;        // null: none
    nlohmann::json device_error;  // null: none
  };
  const Case cases[] = {
      {ok, 0, "upgraded", "Upgrade successfully.", true, nullptr, nullptr},
      {refused, 4, "failed", "Wrong password", true, "refused", {{"code", 0}, {"message", "Wrong password"}}},
      {missing, 3, "failed", "File open error: No such file or directory", false, "local_file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.run.exit_code, c.exit_code) << c.run.err;
    const std::vector<nlohmann::json> lines = JsonLines(c.run.out);
    EXPECT_EQ(lines.size(), 1u) << c.run.out;
    if (lines.size() != 1) continue;  // the other rows still run
    const nlohmann::json& j = lines[0];
    EXPECT_EQ(j["device"], "127.0.0.1");
    EXPECT_EQ(j["result"], c.result);
    EXPECT_EQ(j["exit"], c.exit_code);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["program"], "zelquist-cli");
    EXPECT_EQ(j["schema"], 2);
    EXPECT_EQ(j["address"], "127.0.0.1");
    EXPECT_EQ(j.value("reason", nlohmann::json()), c.reason);
    EXPECT_EQ(j.value("device_error", nlohmann::json()), c.device_error) << "the device's own text, no retry count";
    EXPECT_TRUE(j["seconds"].is_number() && j["retries"].is_number_integer() && j["start"].is_string());
    if (c.loaded) {
      EXPECT_EQ(j["image"], image_);
      EXPECT_EQ(j["bytes"], 100000);
      EXPECT_EQ(j["sha256"], Sha256Sum());
    } else {
      EXPECT_TRUE(j["bytes"].is_null() && j["sha256"].is_null());
    }
  }
  EXPECT_EQ(JsonLines(refused.out)[0]["retries"], 1);
  // Each run ends with its summary: one device, its result and reason, the run's exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const nlohmann::json summary = Summary(c.run.out);
    ASSERT_TRUE(summary.is_object()) << c.run.out;
    EXPECT_EQ(summary["devices"], 1);
    EXPECT_EQ(summary["results"], nlohmann::json({{c.result, 1}}));
    EXPECT_EQ(summary["reasons"], c.reason.is_null() ? nlohmann::json::object() : nlohmann::json({{c.reason, 1}}));
    EXPECT_EQ(summary["exit"], c.exit_code);
    EXPECT_EQ(summary["sha256"], c.loaded ? nlohmann::json(Sha256Sum()) : nlohmann::json());
  }

  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], JsonLines(ok.out)[0]) << "the journal holds what --json said";
  ProcessResult history = Cli({"--history=2", "--json"}, "");
  EXPECT_EQ(JsonLines(history.out), std::vector<nlohmann::json>(journal.begin() + 1, journal.end()));
  ProcessResult table = Cli({"--history", "2"}, "");
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3) << table.out;  // heading and two rows
  EXPECT_NE(table.out.find("Wrong password"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("Upgrade successfully."), std::string::npos) << "only the last two";
  EXPECT_TRUE(MatchesResultSchema(ok.out + refused.out + missing.out + history.out +
                                  ReadFile(folder_ + "/state/zelquist/journal.jsonl")));
}

// With --json a failure of the whole run is one JSON object on standard
// output too, so a script never has to read standard error.
TEST_F(CliTest, RunLevelFailuresAreOneJsonObject) {
  const std::string hosts = folder_ + "/hosts";
  WriteFile(hosts, "127.0.0.1\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* reason;
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {{"--json", "--tries=x", "127.0.0.1", image_}, 1, "usage", "--tries needs a whole number"},
      {{"--json", "--jobs=0", "--hosts", hosts, image_}, 1, "usage", "--jobs needs a number"},
      {{"--json", "1.2.3", image_}, 2, "invalid_address", "Invalid IP Address: 1.2.3"},
      {{"--json", "--hosts", folder_ + "/none", image_}, 3, "local_file", "No such file or directory"},
      {{"--json", "--hosts", hosts, folder_ + "/none.img"}, 3, "local_file", "File open error"},
      {{"--json", "--sha256", std::string(64, 'a'), "--hosts", hosts, image_}, 3, "digest_mismatch",
       "SHA-256 mismatch"},
      {{"--json", "--hosts", hosts, image_}, 1, "usage", "cannot read the password"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = Cli(c.args, "");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["result"], "error");
    EXPECT_EQ(lines[0]["reason"], c.reason);
    EXPECT_EQ(lines[0]["exit"], c.exit_code);
    EXPECT_NE(lines[0]["message"].get<std::string>().find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "standard error still says it: " << r.err;
    EXPECT_EQ(r.out.find("summary"), std::string::npos) << "the error is the run's last word";
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
}

TEST_F(CliTest, SaveStoresTheAbsolutePathAndSaysWhenItCannot) {
  auto device = StartDevice({});
  ::mkdir((folder_ + "/sub").c_str(), 0755);
  ProcessSetup in_folder;
  in_folder.cwd = folder_;
  ProcessResult r = RunProcess({ZELQUIST_CLI, "--save", "127.0.0.1", "./sub/../firmware.img"}, "s3cret\n", in_folder);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(StoredSettings().find("\"TARGET_FILE\"=\"" + image_ + "\""), std::string::npos) << StoredSettings();

  ::setenv("XDG_CONFIG_HOME", image_.c_str(), 1);  // a file where the folder should be
  r = Cli({"--save", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << "the upgrade itself succeeded";
  EXPECT_NE(r.err.find("zelquist-cli: settings not saved"), std::string::npos) << r.err;
}

// Stop signals: before the device accepts, one stops at once; while the
// image is written the first only warns and a second within 5 s stops.
TEST_F(CliTest, StopSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> device;
    std::vector<int> signals;  // sent in turn, each once the one before was heard
    int exit_code;
    bool stored;
  };
  // The device loses block 50 once and the client re-sends only after its
  // plain 5-second wait (--no-adaptive): the signals come long before.
  const std::vector<std::string> stalls = {"--drop", "50", "--retransmit", "60000"};
  const Case cases[] = {
      {"SIGINT before acceptance", {"--silent"}, {SIGINT}, 130, false},
      {"SIGTERM before acceptance", {"--silent"}, {SIGTERM}, 143, false},
      {"SIGHUP before acceptance", {"--silent"}, {SIGHUP}, 129, false},
      {"SIGHUP and one SIGINT while writing", stalls, {SIGHUP, SIGINT}, 0, true},
      {"two SIGINT while writing", stalls, {SIGINT, SIGINT}, 130, false},
      {"SIGINT then SIGTERM while writing", stalls, {SIGINT, SIGTERM}, 143, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ + "/store/firmware.img");
    auto device = StartDevice(c.device);
    BackgroundProcess cli({ZELQUIST_CLI, "--no-adaptive", "--progress=bar", "127.0.0.1", image_}, "s3cret\n");
    const bool writing = c.stored || c.signals.size() > 1;
    // The bar draws its first percentage at once (later ones at most five
    // times a second): the device has accepted, the image is being written.
    if (!cli.WaitForError(writing ? "Upgrade completed " : "SHA-256")) {
      ADD_FAILURE() << "the upgrade did not get as far as the first signal";
      continue;
    }
    int warnings = 0;
    for (int signal : c.signals) {
      cli.Signal(signal);
      if (writing && signal != SIGHUP && ++warnings == 1) {
        EXPECT_TRUE(cli.WaitForError("may leave the device without firmware"));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = cli.Wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.stored) {
      EXPECT_TRUE(device->WaitForOutput("stored "));
    }
    if (!c.stored) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "stopped at once";
    }
    EXPECT_EQ(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image_), c.stored);
    const std::vector<nlohmann::json> journal = Journal();
    EXPECT_FALSE(journal.empty());
    if (journal.empty()) continue;
    EXPECT_EQ(journal.back()["result"], c.stored ? "upgraded" : "cancelled");
    EXPECT_EQ(journal.back()["exit"], c.exit_code);
    // Stopped while writing: the device holds part of the image, at most
    // the blocks before the lost one.
    EXPECT_EQ(journal.back()["accepted"], writing);
    const int acked = journal.back()["bytes_acked"];
    if (c.stored) {
      EXPECT_EQ(acked, 100000);
    } else if (writing) {
      EXPECT_TRUE(acked > 0 && acked <= 49 * 512 && acked % 512 == 0) << acked;
    } else {
      EXPECT_EQ(acked, 0);
    }
    EXPECT_EQ(journal.back()["status"], c.stored    ? "Upgrade successfully."
                                        : writing ? "Upgrade interrupted: the device may be left without firmware"
                                                  : "Upgrade cancelled");
  }
}

// Files that are not what their names promise: devices, endless input,
// FIFOs without a writer. Each ends with a clear error or, for the
// journal, with the upgrade's own verdict.
TEST_F(CliTest, InputsThatAreNotRegularFilesNeitherHangNorFillMemory) {
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hosts = folder_ + "/hosts";
  WriteFile(hosts, "127.0.0.1 # the only one\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/zero as hosts file", {"--hosts", "/dev/zero", image_}, "", 3,
       "/dev/zero: not a regular file or a pipe"},
      {"a folder as hosts file", {"--hosts", folder_, image_}, "", 3, "Is a directory"},
      {"endless hosts line on standard input", {"--hosts", "-", "--password-file", "/dev/null", image_},
       std::string(100000, '\0'), 1,
       "-:1: the line is longer than 4096 bytes"},
      {"/dev/zero as password file", {"--password-file", "/dev/zero", "127.0.0.1", image_}, "", 1,
       "/dev/zero: not a regular file or a pipe"},
      {"a NUL in the password", {"127.0.0.1", image_}, std::string("s3\0cret\n", 8), 1,
       "the password contains a NUL byte"},
      {"a NUL in a fleet's password", {"--hosts", hosts, image_}, std::string("s3\0cret\n", 8), 1,
       "the password contains a NUL byte"},
      {"an empty hosts file name", {"--hosts=", image_}, "", 1, "--hosts needs a file name"},
      {"a value for --json", {"--json=1", "127.0.0.1", image_}, "", 1, "option --json takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Cli(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("127.0.0.1:"), std::string::npos) << "no upgrade started";
  }
}

// zelquist-cli only reads the image (it sends a sealed copy): firmware
// where administrators keep it, write-protected or on a read-only mount, is
// sent alone, to a fleet, and judged by a dry run. What cannot be an image
// is named for what it is.
TEST_F(CliTest, ImagesAreOnlyRead) {
  const std::string write_protected = folder_ + "/protected/firmware.img";
  const std::string repository = folder_ + "/repository";
  for (const std::string& dir : {folder_ + "/protected", repository}) ::mkdir(dir.c_str(), 0755);
  WriteFile(write_protected, ReadFile(image_));
  WriteFile(repository + "/firmware.img", ReadFile(image_));
  ASSERT_EQ(::chmod(write_protected.c_str(), 0444), 0);
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hosts = folder_ + "/hosts";
  WriteFile(hosts, "127.0.0.1\n");
  struct Case {
    const char* name;
    std::string image;
    bool read_only_mount;  // repository is mounted read-only for the run
    int exit_code;
    const char* says;  // on standard error, after the path
  };
  const Case cases[] = {
      {"write-protected (0444)", write_protected, false, 0, ""},
      {"on a read-only mount", repository + "/firmware.img", true, 0, ""},
      {"a /proc file", "/proc/self/status", false, 3, ": not a regular file of fixed size"},
      {"a FIFO", fifo, false, 3, ": not a regular file of fixed size"},
      {"a folder", repository, false, 3, ": Is a directory"},
      {"missing", folder_ + "/none.img", false, 3, ": No such file or directory"},
  };
  const struct Mode {
    const char* name;
    std::vector<std::string> args;
  } modes[] = {{"one device", {"127.0.0.1"}}, {"fleet", {"--hosts", hosts}}, {"dry run", {"--dry-run", "127.0.0.1"}}};
  for (const Case& c : cases) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      RemoveTree(folder_ + "/store/firmware.img");
      const bool sends = c.exit_code == 0 && std::string(m.name) != "dry run";
      std::unique_ptr<BackgroundProcess> device = sends ? StartDevice({}) : nullptr;
      std::vector<std::string> argv = {ZELQUIST_CLI};
      if (c.read_only_mount)
        // A mount namespace of its own; the mount is proven read-only first.
        argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && ! touch \"$0/probe\" 2>/dev/null "
                "&& exec \"$@\"",
                repository, ZELQUIST_CLI};
      argv.insert(argv.end(), m.args.begin(), m.args.end());
      argv.push_back(c.image);
      const ProcessResult r = RunProcess(argv, "s3cret\n");
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      EXPECT_EQ(r.err.find("marked read-only"), std::string::npos) << r.err;
      if (c.exit_code != 0) {
        EXPECT_NE(r.err.find(c.image + c.says), std::string::npos) << r.err;
      } else if (sends) {
        EXPECT_TRUE(device->WaitForOutput("stored "));
        EXPECT_TRUE(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image_));
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(repository + "/probe"));
}

TEST_F(CliTest, AStopSignalEndsARunThatWaitsForAFifosWriter) {
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"hosts file", {ZELQUIST_CLI, "--hosts", fifo, image_}},
      {"password file", {ZELQUIST_CLI, "--password-file", fifo, "127.0.0.1", image_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundProcess cli(c.args);
    ASSERT_TRUE(cli.WaitForHandler(SIGTERM));
    cli.Signal(SIGTERM);
    EXPECT_EQ(cli.Wait().exit_code, 143);
  }
}

TEST_F(CliTest, AJournalThatIsNoRegularFileNeverHoldsTheVerdict) {
  auto device = StartDevice({});
  const std::string folder = folder_ + "/state/zelquist";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::function<void(const std::string& journal)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"a FIFO without a reader", [](const std::string& j) { ::mkfifo(j.c_str(), 0600); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& j) { ::symlink("/dev/zero", j.c_str()); }, "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = folder + "/journal.jsonl";
    std::filesystem::remove(journal);
    c.plant(journal);
    ProcessResult r = Cli({"127.0.0.1", image_}, "s3cret\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "127.0.0.1: Upgrade successfully.\n");
    EXPECT_NE(r.err.find("cannot add to the upgrade journal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // With --json the warning is a line of its own, for scripts and the
    // Ansible module.
    // The rollback check cannot read it either, and says so first.
    const std::vector<nlohmann::json> lines = JsonLines(Cli({"--json", "127.0.0.1", image_}, "s3cret\n").out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["result"], "warning");
    EXPECT_NE(lines[0].value("message", "").find("no device is checked for a rollback"), std::string::npos);
    EXPECT_EQ(lines[1]["result"], "warning");
    EXPECT_NE(lines[1].value("message", "").find("cannot add to the upgrade journal"), std::string::npos);
    EXPECT_EQ(lines[2]["result"], "upgraded");
    ProcessResult history = Cli({"--history"}, "");
    EXPECT_EQ(history.exit_code, 3) << "a journal that cannot be read is no empty history";
    EXPECT_EQ(history.out, "");
    EXPECT_NE(history.err.find(c.says), std::string::npos) << history.err;
  }
}

// Off a terminal only the verdict by default: a log gets no hundred
// percentage lines.
TEST_F(CliTest, ProgressModes) {
  auto device = StartDevice({});
  struct Case {
    std::vector<std::string> options;
    bool bar;
    bool percentages;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--progress=auto"}, false, false},
      {{"--progress=none"}, false, false},
      {{"--progress=bar"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"127.0.0.1", image_});
    const ProcessResult r = Cli(args, "s3cret\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "127.0.0.1: Upgrade successfully.\n");
    // Which percentages a bar draws depends on the time between them.
    EXPECT_EQ(r.err.find("Upgrade completed ") != std::string::npos, c.percentages) << r.err;
    EXPECT_EQ(r.err.find("\r\033[K[") != std::string::npos, c.bar) << r.err;
    // The bar's last drawing: bytes of the whole, the rate and the time left.
    const std::regex full(R"(\[#{30}\] 97\.7/97\.7 KiB, [0-9.]+ [KMG]?i?B/s, 0:00 left  Upgrade completed 100%)");
    EXPECT_EQ(std::regex_search(r.err, full), c.bar) << r.err;
  }
}

// Refused before the image is read and its digest shown (a dry run and
// a fleet with --sha256 show it before they need the password), and
// before anything is sent.
TEST_F(CliTest, PasswordFileOthersCanReadIsRefused) {
  auto device = StartDevice({});
  const std::string password_file = folder_ + "/password", hosts = folder_ + "/hosts";
  WriteFile(password_file, "s3cret\n");
  WriteFile(hosts, "127.0.0.1\n");
  const std::vector<std::string> runs[] = {
      {"127.0.0.1", image_}, {"--dry-run", "127.0.0.1", image_}, {"--sha256", Sha256Sum(), "--hosts", hosts, image_}};
  for (const ::mode_t mode : {0644, 0604, 0602}) {
    ::chmod(password_file.c_str(), mode);
    for (const std::vector<std::string>& run : runs) {
      SCOPED_TRACE(::testing::PrintToString(run));
      std::vector<std::string> args = {"--password-file", password_file};
      args.insert(args.end(), run.begin(), run.end());
      const ProcessResult r = Cli(args, "");
      EXPECT_EQ(r.exit_code, 1) << r.err;
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      EXPECT_NE(r.err.find(password_file + ": other users can use this file (mode " + octal + ")"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("SHA-256"), std::string::npos) << "the image was read first:\n" << r.err;
    }
  }
  EXPECT_EQ(WriteRequestsHeard(*device), 0u);
  device = StartDevice({});
  ::chmod(password_file.c_str(), 0640);  // the owner's group may read it
  EXPECT_EQ(Cli({"--password-file", password_file, "127.0.0.1", image_}, "").exit_code, 0);
}

// --max-time ends an attempt that would otherwise wait a long time.
TEST_F(CliTest, MaxTimeEndsTheAttempt) {
  auto device = StartDevice({"--silent"});
  const ProcessResult r = Cli({"--json", "--max-time=1", "--tries=100", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 10) << r.err;
  EXPECT_NE(r.err.find("zelquist-cli: --max-time reached: 1 s"), std::string::npos) << r.err;
  const std::vector<nlohmann::json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["result"], "cancelled");
  EXPECT_EQ(lines[0]["reason"], "max_time") << "told apart from a stop by Ctrl+C";
  EXPECT_EQ(lines[0]["exit"], 10);
}

TEST_F(CliTest, HistoryFilters) {
  auto device = StartDevice({});
  auto refusing = StartDevice({"--listen=127.0.0.9:69", "--refuse", "Flash locked"});
  const std::string other = folder_ + "/other.img";
  WriteFile(other, RandomBytes(3000, 5));
  ASSERT_EQ(Cli({"127.0.0.1", image_}, "s3cret\n").exit_code, 0);
  ASSERT_EQ(Cli({"127.0.0.1", other}, "s3cret\n").exit_code, 0);
  ASSERT_EQ(Cli({"--allow-rollback", "127.0.0.1", image_}, "s3cret\n").exit_code, 0);
  ASSERT_EQ(Cli({"--tries=1", "127.0.0.9", image_}, "s3cret\n").exit_code, 4);
  struct Case {
    std::vector<std::string> args;
    std::vector<int> entries;  // which runs, by their order
  };
  const Case cases[] = {
      {{"--history=all"}, {0, 1, 2, 3}},
      {{"--history", "all", "--device", "127.0.0.1"}, {0, 1, 2}},
      {{"--history", "1", "--device", "127.0.0.1"}, {2}},
      {{"--history", "--sha256", Sha256Sum()}, {0, 2, 3}},
      {{"--history", "--device=127.0.0.9", "--sha256", Sha256Sum()}, {3}},
      {{"--history", "--device=10.0.0.1"}, {}},
      {{"--history", "--result=failed"}, {3}},
      {{"--history", "2", "--result", "upgraded"}, {1, 2}},
      {{"--history", "--since=2000-01-01", "--device=127.0.0.9"}, {3}},
      {{"--history", "--since", "2999-12-31T23:59"}, {}},
      {{"--history", "--since=1 day ago"}, {0, 1, 2, 3}},
      {{"--history", "--since", "36500 days ago", "--result=failed"}, {3}},
  };
  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProcessResult r = Cli(args, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> expected;
    for (int i : c.entries) expected.push_back(journal[i]);
    EXPECT_EQ(JsonLines(r.out), expected);
  }
  const ProcessResult bad = Cli({"--history", "--since=tomorrow"}, "");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("--since needs a UTC date as YYYY-MM-DD"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("today, yesterday or N days ago"), std::string::npos) << bad.err;
}

// Every journal line names who made it, through sudo too, whichever path
// wrote it: a single run, its skip, a fleet's skip and a fleet's device.
// The table of the last attempts leaves the skips of re-runs out (they do
// not take up its count); all, --result skipped and --json show them.
TEST_F(CliTest, HistoryNamesTheOperatorAndLeavesSkipsToAll) {
  auto device = StartDevice({});
  const std::string other = folder_ + "/other.img", hosts = folder_ + "/hosts";
  WriteFile(other, RandomBytes(3000, 5));
  WriteFile(hosts, "127.0.0.1\n");
  ::setenv("SUDO_USER", "alice", 1);
  ASSERT_EQ(Cli({"127.0.0.1", image_}, "s3cret\n").exit_code, 0);
  ASSERT_EQ(Cli({"--skip-upgraded", "127.0.0.1", image_}, "").exit_code, 0);
  ASSERT_EQ(Cli({"--skip-upgraded", "--hosts", hosts, image_}, "").exit_code, 0);
  ASSERT_EQ(Cli({"--hosts", hosts, other}, "s3cret\n").exit_code, 0);
  ::unsetenv("SUDO_USER");
  // A line from before operators were kept.
  const std::string path = folder_ + "/state/zelquist/journal.jsonl";
  WriteFile(path, ReadFile(path) +
                      R"({"schema":2,"start":"2020-01-01T00:00:00Z","program":"zelquist","device":"10.0.0.9",)"
                      R"("image":"/fw.img","bytes":1,"sha256":null,"result":"failed","reason":"refused","exit":4,)"
                      R"("status":"Flash locked","seconds":1.0,"retries":0,"accepted":false,"bytes_acked":0})" "\n");
  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 5u);
  // The tests run as root in a network namespace (netns-run.sh), where
  // sudo's caller is believed.
  ASSERT_EQ(::getuid(), 0u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(journal[i].dump());
    EXPECT_EQ(journal[i]["operator"], "alice");
    EXPECT_EQ(journal[i]["account"], "root");
  }
  const std::vector<std::string> results = {"upgraded", "skipped", "skipped", "upgraded", "failed"};
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(journal[i]["result"], results[i]) << i;
  EXPECT_FALSE(journal[4].contains("operator"));
  EXPECT_TRUE(MatchesResultSchema(ReadFile(path)));

  EXPECT_EQ(JsonLines(Cli({"--history", "--json"}, "").out), journal) << "scripts get every line";
  const auto rows = [&](std::vector<std::string> args) {
    const ProcessResult r = Cli(args, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::string who = "alice (as root)";
  const std::vector<std::string> table = rows({"--history", "3"});
  ASSERT_EQ(table.size(), 4u) << "the heading and the last three that are no skip";
  std::istringstream heading(table[0]);
  std::string start_word, utc_word, second_heading;
  heading >> start_word >> utc_word >> second_heading;
  EXPECT_EQ(second_heading, "OPERATOR") << table[0];
  for (std::size_t row : {1, 2}) {
    EXPECT_NE(table[row].find("  " + who + "  "), std::string::npos) << table[row];
    EXPECT_EQ(table[row].find("skipped"), std::string::npos) << table[row];
  }
  std::istringstream old(table[3]);
  std::string start, operator_cell;
  old >> start >> operator_cell;
  EXPECT_EQ(operator_cell, "-") << table[3];
  EXPECT_EQ(rows({"--history=all"}).size(), 6u);
  const std::vector<std::string> skips = rows({"--history", "--result=skipped"});
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_NE(skips[1].find("skipped"), std::string::npos) << skips[1];

  // A journal of nothing but skips says so, and where to see them.
  const std::string only_skips = folder_ + "/skips/journal.jsonl";
  ASSERT_EQ(::mkdir((folder_ + "/skips").c_str(), 0700), 0);
  WriteFile(only_skips, journal[1].dump() + "\n" + journal[2].dump() + "\n");
  ::chmod(only_skips.c_str(), 0600);
  const ProcessResult none = Cli({"--history", "--journal", only_skips}, "");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no upgrade attempts in the journal besides 2 skips (--history=all shows them)"),
            std::string::npos)
      << none.err;
}

// --skip-upgraded leaves a device alone only when its latest attempt was a
// success with this very image.
TEST_F(CliTest, SkipUpgraded) {
  auto device = StartDevice({});
  const std::string other = folder_ + "/other.img";
  WriteFile(other, RandomBytes(3000, 5));
  struct Step {
    const char* name;
    std::string image;
    std::string password;
    bool skip;  // --skip-upgraded
    const char* result;
    int exit_code;
    const char* device = "127.0.0.1";
    bool allow_rollback = false;
  };
  const Step steps[] = {
      {"first upgrade", image_, "s3cret\n", true, "upgraded", 0},
      {"same image again: skipped, no password asked", image_, "", true, "skipped", 0},
      {"without the option it goes again", image_, "s3cret\n", false, "upgraded", 0},
      {"another image", other, "s3cret\n", true, "upgraded", 0},
      {"back to the first image: a rollback, refused unasked", image_, "", false, "not_started", 11},
      {"the first image is not the latest any more", image_, "s3cret\n", true, "upgraded", 0, "127.0.0.1", true},
      {"a failure with it", image_, "guess\n", false, "failed", 4},
      {"after a failure it goes again", image_, "s3cret\n", true, "upgraded", 0},
      // The journal knows the device by the address it resolved to too.
      {"the same device by a host name: skipped", image_, "", true, "skipped", 0, "localhost"},
      {"the other image again is a rollback too", other, "", true, "not_started", 11},
  };
  std::string all;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = {"--json", "--tries=1", step.device, step.image};
    if (step.skip) args.insert(args.begin(), "--skip-upgraded");
    if (step.allow_rollback) args.insert(args.begin(), "--allow-rollback");
    const ProcessResult r = Cli(args, step.password);
    EXPECT_EQ(r.exit_code, step.exit_code) << r.err;
    // The first run starts the journal, which it says in a warning.
    const nlohmann::json line = DeviceLine(r.out);
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["result"], step.result);
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
  EXPECT_EQ(Journal().size(), std::size(steps)) << "a skipped device is in the journal too";

  // A journal that cannot be trusted cannot say what is done: the run
  // refuses, rather than upgrade every device again.
  ASSERT_EQ(::chmod((folder_ + "/state/zelquist").c_str(), 0777), 0);
  const ProcessResult r = Cli({"--json", "--skip-upgraded", "127.0.0.1", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::vector<nlohmann::json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["result"], "error");
  EXPECT_EQ(lines[0]["reason"], "local_file");
  EXPECT_TRUE(MatchesResultSchema(r.out));
}

// The rollback check goes by the image last written whole: attempts the
// device refused change nothing it knows, and with --image-version it
// compares versions, so rolling forward after a deliberate rollback is no
// rollback. Its refusal says what the journal shows, never "past".
TEST_F(CliTest, RollbackGuardByWhatWasWrittenAndByVersion) {
  auto device = StartDevice({});
  const std::string a = folder_ + "/fw-a.img", b = folder_ + "/fw-b.img", c = folder_ + "/fw-c.img";
  const std::string v24 = folder_ + "/fw-2.4.img", v25 = folder_ + "/fw-2.5.img";
  const std::pair<std::string, unsigned> files[] = {{a, 31}, {b, 32}, {c, 33}, {v24, 24}, {v25, 25}};
  for (const auto& [path, seed] : files) WriteFile(path, RandomBytes(3000, seed));
  struct Step {
    const char* name;
    std::vector<std::string> options;
    std::string image;
    std::string password;
    const char* result;
    int exit_code;
    std::vector<std::string> says = {};  // in the status
  };
  const Step steps[] = {
      {"A", {}, a, "s3cret\n", "upgraded", 0},
      {"B", {}, b, "s3cret\n", "upgraded", 0},
      {"C, wrong password", {}, c, "guess\n", "failed", 4},
      {"A in a dry run", {"--dry-run"}, a, "", "not_started", 11, {"the journal shows fw-b.img (sha256 ", "written whole on ",
                                                               "after this image was written there on "}},
      {"A after C was refused", {}, a, "", "not_started", 11, {"the journal shows fw-b.img"}},
      {"2.5", {"--image-version=2.5"}, v25, "s3cret\n", "upgraded", 0},
      {"2.4 unasked", {"--image-version=2.4"}, v24, "", "not_started", 11,
       {"the journal shows fw-2.5.img version 2.5 (sha256 ", "this image's version 2.4 is older"}},
      {"2.4 deliberately", {"--image-version=2.4", "--allow-rollback"}, v24, "s3cret\n", "upgraded", 0},
      {"2.5 again: forward, no rollback", {"--image-version=2.5"}, v25, "s3cret\n", "upgraded", 0},
      {"2.4 once more", {"--image-version=2.4", "--allow-rollback"}, v24, "s3cret\n", "upgraded", 0},
      {"2.5 without its version: the journal's order", {}, v25, "", "not_started", 11,
       {"the journal shows fw-2.4.img version 2.4", "after this image was written there on "}},
  };
  std::string all;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = step.options;
    args.insert(args.end(), {"--json", "--tries=1", "127.0.0.1", step.image});
    const ProcessResult r = Cli(args, step.password);
    EXPECT_EQ(r.exit_code, step.exit_code) << r.err;
    const nlohmann::json line = DeviceLine(r.out);
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["result"], step.result);
    const std::string status = line.value("status", "");
    for (const std::string& part : step.says) EXPECT_NE(status.find(part), std::string::npos) << status;
    EXPECT_EQ(status.find("past"), std::string::npos) << status;
    if (step.exit_code == 11) {
      EXPECT_NE(r.err.find("127.0.0.1: " + status), std::string::npos) << r.err;
    }
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
  // The version stays with each attempt that was given one, and only there.
  std::vector<std::string> versions;
  for (const nlohmann::json& e : Journal()) versions.push_back(e.value("image_version", "-"));
  EXPECT_EQ(versions, (std::vector<std::string>{"-", "-", "-", "-", "2.5", "2.4", "2.4", "2.5", "2.4", "-"}))
      << "a dry run leaves no line";

  const ProcessResult bad = Cli({"--image-version=2.5 beta", "127.0.0.1", v25}, "s3cret\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("--image-version needs a version such as 2.5"), std::string::npos) << bad.err;
}

// --journal: one journal per site; the default one stays untouched.
TEST_F(CliTest, JournalPathForRunsAndHistory) {
  auto device = StartDevice({});
  const std::string site = folder_ + "/site/a/journal.jsonl";
  ASSERT_EQ(Cli({"--journal", site, "127.0.0.1", image_}, "s3cret\n").exit_code, 0);
  const ProcessResult skipped = Cli({"--journal=" + site, "--skip-upgraded", "--json", "127.0.0.1", image_}, "");
  EXPECT_EQ(JsonLines(skipped.out).at(0)["result"], "skipped") << "the decision reads the same journal";
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/state/zelquist/journal.jsonl"));
  const ProcessResult history = Cli({"--history", "--journal", site, "--json"}, "");
  EXPECT_EQ(JsonLines(history.out), JsonLines(ReadFile(site)));
  EXPECT_EQ(JsonLines(history.out).size(), 2u);
}

// --dry-run goes as far as the first datagram: the device hears nothing and
// the journal gets no line.
TEST_F(CliTest, DryRunSendsNothing) {
  BackgroundProcess device({ZELQUIST_DEVICE, "--store", folder_ + "/store", "--password", "s3cret"});
  ASSERT_TRUE(device.WaitForOutput("listening on"));
  struct Case {
    std::vector<std::string> args;
    std::string password;
    int exit_code;
    const char* result;  // nullptr: a run-level error
  };
  const Case cases[] = {
      {{"--dry-run", "--json", "127.0.0.1", image_}, "s3cret\n", 0, "would_upgrade"},
      {{"--dry-run", "--json", "127.0.0.1", folder_ + "/none.img"}, "s3cret\n", 3, nullptr},
      {{"--dry-run", "--json", "--sha256", std::string(64, 'b'), "127.0.0.1", image_}, "s3cret\n", 3, nullptr},
      {{"--dry-run", "--json", "127.0.0.1", image_}, "", 1, nullptr},  // no password to read
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = Cli(c.args, c.password);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["result"], c.result ? c.result : "error");
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/state/zelquist/journal.jsonl"));
  device.Signal(SIGTERM);
  EXPECT_EQ(device.Wait().out.find("write request"), std::string::npos) << "nothing reached the device";
}

// Host names resolve through this test's own /etc/hosts: a mount namespace
// of its own, inside the test's namespaces, binds a file of ours there.
TEST_F(CliTest, HostNames) {
  BackgroundProcess device({ZELQUIST_DEVICE, "--store", folder_ + "/store", "--password", "s3cret"});
  ASSERT_TRUE(device.WaitForOutput("listening on"));
  const std::string etc_hosts = folder_ + "/etc-hosts";
  WriteFile(etc_hosts, "127.0.0.1 lab-switch-7\n0.0.0.0 nowhere-7\n");
  auto with_hosts = [&](std::vector<std::string> args, const std::string& input) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"", etc_hosts, ZELQUIST_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input);
  };
  const std::string hosts = folder_ + "/hosts";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // on standard output or error
  };
  const Case refused[] = {
      {{"--json", "no-such-device.invalid", image_}, 2, "no-such-device.invalid: "},
      {{"--json", "nowhere-7", image_}, 2, "nowhere-7: resolves to 0.0.0.0"},
      {{"--json", "--hosts", hosts, image_}, 2, "hosts:2: no-such-device.invalid: "},
  };
  WriteFile(hosts, "lab-switch-7\nno-such-device.invalid\n");
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = with_hosts(c.args, "s3cret\n");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["reason"], "name_lookup");
  }
  WriteFile(hosts, "lab-switch-7\n127.0.0.1 # the same device\n");
  ProcessResult r = with_hosts({"--hosts", hosts, image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("hosts:2: 127.0.0.1 is the device of line 1"), std::string::npos) << r.err;

  r = with_hosts({"lab-switch-7", image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "lab-switch-7 (127.0.0.1): Upgrade successfully.\n");
  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 1u) << "nothing was tried before";
  EXPECT_EQ(journal[0]["device"], "lab-switch-7");
  EXPECT_EQ(journal[0]["address"], "127.0.0.1");

  // A fleet's device keeps its name too.
  WriteFile(hosts, "lab-switch-7\n");
  r = with_hosts({"--json", "--hosts", hosts, image_}, "s3cret\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<nlohmann::json> fleet = JsonLines(r.out);
  ASSERT_EQ(fleet.size(), 1u) << r.out;
  EXPECT_EQ(fleet[0]["device"], "lab-switch-7");
  EXPECT_EQ(fleet[0]["address"], "127.0.0.1");
  EXPECT_EQ(fleet[0]["result"], "upgraded");

  device.Signal(SIGTERM);
  const std::string heard = device.Wait().out;
  std::size_t requests = 0;
  for (std::size_t at = 0; (at = heard.find("write request", at)) != std::string::npos; ++at) ++requests;
  EXPECT_EQ(requests, 2u) << "nothing reached the device from the refused runs: " << heard;
}

// --wait-back against the simulated device, which restarts after a whole
// image (--reboot) and serves TCP on --tcp-port meanwhile.
TEST_F(CliTest, WaitBack) {
  struct Case {
    const char* name;
    std::vector<std::string> device;
    std::string wait_back;
    int exit_code;
    const char* result;
    nlohmann::json reason;  // null: none
    const char* verdict;    // wait_back
  };
  const Case cases[] = {
      {"back after its restart", {"--tcp-port=2222", "--reboot=3"}, "20", 0, "upgraded", nullptr, "back"},
      {"away longer than the wait", {"--tcp-port=2222", "--reboot=60"}, "3", 9, "failed", "not_back", "not_back"},
      {"never went away", {"--tcp-port=2222"}, "3", 9, "failed", "no_restart", "no_restart"},
      // Its service hangs up on every connection: nothing is held across
      // the upload, and the device never seen away may have restarted too
      // fast for the probes. Up, its restart unproven: still an upgrade.
      {"never seen away, nothing held", {"--tcp-port=2222", "--tcp-hangup"}, "2", 0, "upgraded", nullptr,
       "back_unproven"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = StartDevice(c.device);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        Cli({"--json", "--wait-back", c.wait_back, "--probe-port=2222", "127.0.0.1", image_}, "s3cret\n");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (std::string(c.verdict) != "back") {
      EXPECT_GE(took.count(), std::stod(c.wait_back)) << "the wait probes up to its last second";
    }
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["result"], c.result);
    EXPECT_EQ(lines[0].value("reason", nlohmann::json()), c.reason);
    EXPECT_EQ(lines[0]["status"], "Upgrade successfully.") << "the upload stays recorded as written";
    EXPECT_EQ(lines[0].contains("back_after"), std::string(c.verdict) == "back");
    EXPECT_EQ(lines[0]["wait_back"], c.verdict);
    if (lines[0].contains("back_after")) {
      EXPECT_GT(lines[0]["back_after"].get<double>(), 0.0);
    }
    // seconds is the device's whole time: the wait for it counts.
    EXPECT_GE(lines[0]["seconds"].get<double>(), std::string(c.verdict) == "back"
                                                     ? lines[0]["back_after"].get<double>()
                                                     : std::stod(c.wait_back));
    const std::vector<nlohmann::json> journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back()["wait_back"], c.verdict) << "the journal keeps the verdict";
    all += r.out;
    if (c.reason == "no_restart") {
      // Without --json, standard output carries the verdict: none when the
      // device did not come back (this one is still there to try again).
      const ProcessResult plain =
          Cli({"-q", "--wait-back=1", "--probe-port=2222", "127.0.0.1", image_}, "s3cret\n");
      EXPECT_EQ(plain.exit_code, 9) << plain.err;
      EXPECT_EQ(plain.out, "") << "no success verdict for a device that is not back";
    }
    if (std::string(c.verdict) == "back_unproven") {
      EXPECT_NE(r.err.find("its restart was not seen (back_unproven)"), std::string::npos) << r.err;
      // Journal lines with the verdict are read back: the upgrade is
      // skipped as any other.
      const ProcessResult again = Cli({"--json", "--skip-upgraded", "--wait-back", c.wait_back,
                                       "--probe-port=2222", "127.0.0.1", image_}, "s3cret\n");
      EXPECT_EQ(again.exit_code, 0) << again.err;
      const std::vector<nlohmann::json> skipped = JsonLines(again.out);
      ASSERT_EQ(skipped.size(), 1u) << again.out;
      EXPECT_EQ(skipped[0]["result"], "skipped");
    }
  }
  EXPECT_TRUE(MatchesResultSchema(all));
}

// A restart is seen however short it is: the connection held across the
// upload is reset by it, and the probes come often. Each length several
// times in a row, the device restarting after each image; with a service
// that hangs up (nothing held) only the probes can see it, and a restart
// they miss is unproven, never a device that stayed.
TEST_F(CliTest, ShortRestartsAreSeen) {
  struct Case {
    std::vector<std::string> device;
    const char* wait_back;
    std::vector<std::string> verdicts;  // any of these
  };
  const Case cases[] = {
      {{"--tcp-port=2222", "--reboot=1"}, "30", {"back"}},
      {{"--tcp-port=2222", "--reboot=0.3"}, "30", {"back"}},
      {{"--tcp-port=2222", "--reboot=0.02"}, "30", {"back"}},
      {{"--tcp-port=2222", "--tcp-hangup", "--reboot=0.3"}, "3", {"back", "back_unproven"}},
  };
  constexpr int kRuns = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.device));
    auto device = StartDevice(c.device);
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      const ProcessResult r =
          Cli({"--json", "--wait-back", c.wait_back, "--probe-port=2222", "127.0.0.1", image_}, "s3cret\n");
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::vector<nlohmann::json> lines = JsonLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << r.out;
      EXPECT_EQ(lines[0]["result"], "upgraded") << r.err;
      const std::string verdict = lines[0].value("wait_back", "");
      // Either way the last probe found it up: the next run finds it so.
      EXPECT_NE(std::find(c.verdicts.begin(), c.verdicts.end(), verdict), c.verdicts.end()) << verdict << "\n" << r.err;
    }
  }
}

// A device is its address: a name that moved to another address since the
// upgrade names another device, which is upgraded, not skipped.
TEST_F(CliTest, ANameThatMovedNamesAnotherDevice) {
  auto old_device = StartDeviceAt("127.0.0.3", folder_ + "/store3");
  auto new_device = StartDeviceAt("127.0.0.4", folder_ + "/store4");
  const std::string before = "127.0.0.3 rack7-sw1\n127.0.0.1 localhost\n", after = "127.0.0.4 rack7-sw1\n";
  ProcessResult r = CliWithHosts(before, {"--json", "rack7-sw1", image_}, "s3cret\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string hosts = folder_ + "/hosts";
  WriteFile(hosts, "rack7-sw1\n");
  struct Case {
    std::vector<std::string> args;
    const char* result;
  };
  const Case cases[] = {
      {{"--json", "--skip-upgraded", "--dry-run", "rack7-sw1", image_}, "would_upgrade"},
      {{"--json", "--skip-upgraded", "--dry-run", "--hosts", hosts, image_}, "would_upgrade"},
      {{"--json", "--skip-upgraded", "rack7-sw1", image_}, "upgraded"},
      {{"--json", "--skip-upgraded", "rack7-sw1", image_}, "skipped"},  // now 127.0.0.4 holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = CliWithHosts(after, c.args, "s3cret\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["address"], "127.0.0.4");
    EXPECT_EQ(lines[0]["result"], c.result);
  }
  EXPECT_TRUE(ReadFile(folder_ + "/store4/firmware.img") == ReadFile(image_));

  // --history --device takes a name as a run would: by its address now.
  r = CliWithHosts(after, {"--history", "--json", "--device", "rack7-sw1"}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> listed = JsonLines(r.out);
  ASSERT_EQ(listed.size(), 2u) << r.out;
  for (const nlohmann::json& e : listed) EXPECT_EQ(e["address"], "127.0.0.4");
  auto local = StartDevice({});
  ASSERT_EQ(Cli({"127.0.0.1", image_}, "s3cret\n").exit_code, 0);
  r = CliWithHosts(before, {"--history", "--json", "--device", "localhost"}, "");
  listed = JsonLines(r.out);
  ASSERT_EQ(listed.size(), 1u) << r.out << r.err;
  EXPECT_EQ(listed[0]["device"], "127.0.0.1");
}

// A name with several addresses is refused before anything is sent, with
// every address named.
TEST_F(CliTest, ANameWithSeveralAddressesIsRefused) {
  auto first = StartDeviceAt("127.0.0.3", folder_ + "/store3");
  auto second = StartDeviceAt("127.0.0.4", folder_ + "/store4");
  const std::string etc_hosts = "127.0.0.3 multi\n127.0.0.4 multi\n";
  const std::string hosts = folder_ + "/hosts";
  WriteFile(hosts, "multi\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "multi", image_},
                                               std::vector<std::string>{"--json", "--hosts", hosts, image_}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = CliWithHosts(etc_hosts, args, "s3cret\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("multi: resolves to several addresses (127.0.0.3, 127.0.0.4)"), std::string::npos) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["reason"], "several_addresses");
    EXPECT_TRUE(MatchesResultSchema(r.out));
  }
  EXPECT_EQ(WriteRequestsHeard(*first) + WriteRequestsHeard(*second), 0u);
}

// --skip-upgraded decides by the newest entry that reached the device, and
// only by lines read whole: a line that cannot be read and may be that
// entry stops the run before anything is sent.
TEST_F(CliTest, SkipUpgradedDecidesByWholeLinesThatReachedTheDevice) {
  const std::string sha = Sha256Sum();
  nlohmann::ordered_json upgraded = {
      {"schema", 1}, {"start", "2026-12-01T10:00:00Z"}, {"program", "zelquist-cli"}, {"device", "127.0.0.1"},
      {"address", "127.0.0.1"}, {"image", image_}, {"bytes", 100000}, {"sha256", sha}, {"result", "upgraded"},
      {"exit", 0}, {"status", "Upgrade successfully."}, {"seconds", 2.5}, {"retries", 0}, {"accepted", true},
      {"bytes_acked", 100000}, {"request_sent", true}};
  nlohmann::ordered_json failed = upgraded;
  failed["start"] = "2026-12-01T11:00:00Z";
  failed["result"] = "failed";
  failed["reason"] = "transfer_failed";
  failed["exit"] = 5;
  failed["status"] = "device not response  retry 3/3";
  failed["bytes_acked"] = 512;
  const std::string newer = failed.dump();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string line = newer;
    line.replace(line.find(from), from.size(), to);
    return line + "\n";
  };
  auto changed = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> fields, const char* drop = nullptr) {
    nlohmann::ordered_json e = failed;
    for (const auto& [key, value] : fields) e[key] = value;
    if (drop) e.erase(drop);
    return e.dump() + "\n";
  };
  struct Case {
    const char* name;
    std::string newest_line;  // after the upgrade's line
    const char* expected;     // result, or "error" for a stopped run
  };
  const Case cases[] = {
      {"a newer failure", newer + "\n", "would_upgrade"},
      {"a newer failure written before request_sent", changed({}, "request_sent"), "would_upgrade"},
      // Another image written whole since this one: sending it would be a rollback.
      {"another image since", changed({{"result", "upgraded"}, {"sha256", std::string(64, 'a')}}), "not_started"},
      // Unreadable lines about this device: the run stops.
      {"no start", changed({}, "start"), "error"},
      {"retries as a text", with("\"retries\":0", "\"retries\":\"0\""), "error"},
      {"an exit beyond any number", with("\"exit\":5", "\"exit\":99999999999999999999"), "error"},
      {"seconds beyond a double", with("\"seconds\":2.5", "\"seconds\":1e400"), "error"},
      {"bytes of 2^70", with("\"bytes\":100000", "\"bytes\":1180591620717411303424"), "error"},
      {"a NUL in status", with("device not", "device\\u0000not"), "error"},
      {"accepted as a text", with("\"accepted\":true", "\"accepted\":\"yes\""), "error"},
      {"a later schema", changed({{"schema", 3}}), "error"},
      {"longer than 64 KiB", changed({{"status", std::string(70000, 'x')}}), "error"},
      {"the last line cut short", newer.substr(0, newer.size() - 20), "error"},
      {"no JSON at all", "{\"device\":\"127.0.0.1\", \"resu\n", "error"},
      // Attempts that never reached the device neither skip nor un-skip it.
      {"a local failure since", changed({{"reason", "local_file"}, {"exit", 3}, {"request_sent", false}}), "skipped"},
      {"a local failure written before request_sent", changed({{"reason", "local_file"}, {"exit", 3}}, "request_sent"),
       "skipped"},
      {"stopped before the request", changed({{"result", "cancelled"}, {"reason", "cancelled"}, {"request_sent", false}}),
       "skipped"},
      {"a skip since", changed({{"result", "skipped"}, {"reason", "skipped"}}, "request_sent"), "skipped"},
      {"never started", changed({{"result", "not_started"}, {"reason", "stopped"}}, "request_sent"), "skipped"},
      {"an unreadable line about another device",
       changed({{"device", "127.0.0.9"}, {"address", "127.0.0.9"}, {"retries", "x"}}), "skipped"},
  };
  ::mkdir((folder_ + "/state").c_str(), 0700);
  ::mkdir((folder_ + "/state/zelquist").c_str(), 0700);
  const std::string journal = folder_ + "/state/zelquist/journal.jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(journal, upgraded.dump() + "\n" + c.newest_line);
    const ProcessResult r = Cli({"--json", "--skip-upgraded", "--dry-run", "127.0.0.1", image_}, "s3cret\n");
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0]["result"], c.expected) << r.err;
    if (std::string(c.expected) == "error") {
      EXPECT_EQ(r.exit_code, 3);
      EXPECT_EQ(lines[0]["reason"], "unreadable_journal");
      EXPECT_NE(r.err.find(journal + ":2: "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, std::string(c.expected) == "not_started" ? 11 : 0) << r.err;
    }
  }
}

// A journal that is not there is said; an explicit one that is not there
// is an error unless it is to be started.
TEST_F(CliTest, SkipUpgradedWithAJournalThatIsNotThere) {
  const std::string typo = folder_ + "/site-a/jornal.jsonl";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<const char*> results;  // the JSON lines' results, in order
    const char* says;
  };
  const Case cases[] = {
      {{"--journal", typo}, 3, {"error"}, "the upgrade journal does not exist: " },
      {{"--journal", typo, "--journal-create"}, 0, {"warning", "would_upgrade"}, "no upgrade journal yet"},
      {{}, 0, {"warning", "would_upgrade"}, "no upgrade journal yet"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--json", "--skip-upgraded", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"127.0.0.1", image_});
    const ProcessResult r = Cli(args, "s3cret\n");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), c.results.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["result"], c.results[i]);
    all += r.out;
  }
  EXPECT_TRUE(MatchesResultSchema(all));
}

// A journal --history cannot read is an error, not an empty history.
TEST_F(CliTest, HistoryOfAJournalThatCannotBeRead) {
  const std::string real = folder_ + "/real.jsonl";
  WriteFile(real, "");
  ::mkdir((folder_ + "/state").c_str(), 0700);
  ::mkdir((folder_ + "/state/zelquist").c_str(), 0700);
  ASSERT_EQ(::symlink(real.c_str(), (folder_ + "/state/zelquist/journal.jsonl").c_str()), 0);
  const ProcessResult r = Cli({"--history", "--json"}, "");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::vector<nlohmann::json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["result"], "error");
  EXPECT_TRUE(MatchesResultSchema(r.out));
}

// A refused request ends the attempt at once: a wrong password reaches the
// device once, not once per try (devices lock accounts after failed
// logins). --retry-refused sends it up to the tries, each try shown with
// its own count, however fast the device refuses.
TEST_F(CliTest, ARefusedRequestIsSentOnceUnlessRetryRefused) {
  struct Case {
    std::vector<std::string> args;
    std::size_t requests;
    std::vector<std::string> lines;  // on standard error, in this order
  };
  const Case cases[] = {
      {{}, 1, {"Flash locked\n"}},
      {{"--retry-refused"}, 3, {"Flash locked  retry 1/3\n", "Flash locked  retry 2/3\n", "Flash locked  retry 3/3\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto device = StartDevice({"--refuse", "Flash locked"});
    std::vector<std::string> args = {"--json", "--tries=3", "--progress=none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"127.0.0.1", image_});
    const ProcessResult r = Cli(args, "s3cret\n");
    EXPECT_EQ(r.exit_code, 4) << r.err;
    const std::vector<nlohmann::json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["reason"], "refused");
    EXPECT_EQ(lines[0]["retries"], c.requests);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = r.err.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << r.err;
      ++at;
    }
    EXPECT_EQ(WriteRequestsHeard(*device), c.requests);
  }
}

// Smaller promises, each as its user expects.
TEST_F(CliTest, PortsPasswordsAndReasonsAsTheyAre) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {{"--probe-port", " 22", "127.0.0.1", image_}, "s3cret\n", 1, "--probe-port needs a port"},
      {{"--probe-port=+22", "127.0.0.1", image_}, "s3cret\n", 1, "--probe-port needs a port"},
      {{"--tries=+3", "127.0.0.1", image_}, "s3cret\n", 1, "--tries needs a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = Cli(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Ctrl+C at the password prompt: the terminal gets its echo back.
TEST_F(CliTest, PromptGivesTheEchoBackWhenInterrupted) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(ZELQUIST_CLI, ZELQUIST_CLI, "127.0.0.1", image_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  char buffer[256];
  while (seen.find("Device password: ") == std::string::npos) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  termios during{};
  ASSERT_EQ(::tcgetattr(terminal, &during), 0);
  EXPECT_FALSE(during.c_lflag & ECHO) << "no echo while the password is typed";
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(terminal);
}

}  // namespace
}  // namespace zelquist::testing
