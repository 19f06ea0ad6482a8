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
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/child_process.h"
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

  std::vector<nlohmann::json> JsonLines(const std::string& text) const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
  }
  std::vector<nlohmann::json> Journal() const { return JsonLines(ReadFile(folder_ + "/state/zelquist/journal.jsonl")); }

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
      {"wrong password", {"--once"}, {"--tries", "1", "127.0.0.1", image}, "guess\n", 4, "Wrong password  retry 1/1"},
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
      {"path over 255 bytes", {}, {"127.0.0.1", "/" + std::string(255, 'p') + ".img"}, "s3cret\n", 3,
       "The image path is too long"},
      {"password over 127 bytes", {}, {"127.0.0.1", image}, std::string(128, 'w') + "\n", 1,
       "The password is too long"},
      {"empty image", {}, {"127.0.0.1", folder_ + "/empty.img"}, "s3cret\n", 3, "The image file is empty"},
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
  if (!TftpdServer::Available()) GTEST_SKIP() << "tftpd-hpa is not installed";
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
      {{"--help"}, "", 0, "Usage: zelquist-cli [options] IP IMAGE\n...", nullptr},
      {{"-h"}, "", 0, "Usage: zelquist-cli [options] IP IMAGE\n...", nullptr},
      {{"--tries=2", "127.0.0.1", image_}, "s3cret\n", 0, verdict, "Upgrade completed 100%"},
      {{"--tries", "2", "127.0.0.1", image_}, "s3cret\n", 0, verdict, "Upgrade completed 100%"},
      {{"127.0.0.1", "--password-file=" + password_file, image_}, "", 0, verdict, "SHA-256"},
      {{"--password-file", password_file, "--sha256", Sha256Sum(), "127.0.0.1", image_}, "", 0, verdict, "SHA-256"},
      {{"-q", "127.0.0.1", image_}, "s3cret\n", 0, verdict, nullptr},
      {{"--quiet", "--json", "127.0.0.1", image_}, "s3cret\n", 0, "{\"start\":...", nullptr},
      {{"--tries"}, "", 1, "", "option --tries needs a value"},
      {{"--tries=x", "127.0.0.1", image_}, "", 1, "", "--tries needs a whole number"},
      {{"--bogus", "127.0.0.1", image_}, "", 1, "", "unknown or ambiguous option --bogus"},
      {{"--sha256=abc", "127.0.0.1", image_}, "", 1, "", "--sha256 needs 64 hex digits"},
      {{"-j", "2", "127.0.0.1", image_}, "", 1, "", "--jobs goes with --hosts"},
      {{"--history", "1", "127.0.0.1"}, "", 1, "", "--history takes only a count"},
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
    EXPECT_NE(r.err.find("\\x1b[2J\\x1b[HUpgrade successfully.\\x0d\\xc2\\x9b0m\\x07  retry 1/1"), std::string::npos) << r.err;
  }
  for (char c : {'\x1b', '\r', '\x07', '\x9b'}) EXPECT_EQ(everything.find(c), std::string::npos) << int(c);
  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["status"], hostile + "  retry 1/1") << "JSON keeps the text, escaped";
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
  };
  const Case cases[] = {
      {ok, 0, "upgraded", "Upgrade successfully.", true},
      {refused, 4, "failed", "Wrong password  retry 1/1", true},
      {missing, 3, "failed", "File open error: No such file or directory", false},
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

  const std::vector<nlohmann::json> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], JsonLines(ok.out)[0]) << "the journal holds what --json said";
  ProcessResult history = Cli({"--history=2", "--json"}, "");
  EXPECT_EQ(JsonLines(history.out), std::vector<nlohmann::json>(journal.begin() + 1, journal.end()));
  ProcessResult table = Cli({"--history", "2"}, "");
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3) << table.out;  // heading and two rows
  EXPECT_NE(table.out.find("Wrong password  retry 1/1"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("Upgrade successfully."), std::string::npos) << "only the last two";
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
    BackgroundProcess cli({ZELQUIST_CLI, "--no-adaptive", "127.0.0.1", image_}, "s3cret\n");
    const bool writing = c.stored || c.signals.size() > 1;
    if (!cli.WaitForError(writing ? "Upgrade completed 10%" : "SHA-256")) {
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
