#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BackgroundProcess> device;
    if (!c.device.empty()) device = StartDevice(c.device);
    ProcessResult r = Cli(c.args, c.password);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  cli.Signal(SIGINT);
  ProcessResult r = cli.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("Upgrade cancelled"), std::string::npos) << r.out;
}

TEST_F(CliTest, UploadsToAStandardTftpServer) {
  if (!TftpdServer::Available()) GTEST_SKIP() << "tftpd-hpa is not installed";
  TftpdServer server;
  ASSERT_TRUE(server.running());
  ProcessResult r = Cli({"127.0.0.1", image_}, "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(server.Stored("firmware.img", 100000) == ReadFile(image_));
}

}  // namespace
}  // namespace zelquist::testing
