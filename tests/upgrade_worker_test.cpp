// SPDX-License-Identifier: MIT
#include "engine/upgrade_worker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/retransmit_policy.h"
#include "engine/tftp_packet.h"
#include "engine/transfer_options.h"
#include "settings/registry_store.h"
#include "settings/settings.h"
#include "tests/worker_fixture.h"
#include "tests/fake_device.h"
#include "tests/send_image_fixture.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {
namespace {

using UpgradeWorkerTest = WorkerTest;

constexpr std::uint32_t S = UPG_STATUS_TEXT;

TEST_F(UpgradeWorkerTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& image)> prepare;
    FakeDevice::Script device;
    std::vector<std::string> boxes;
    std::vector<std::uint32_t> codes;
    bool saved;
    UpgradeOutcome outcome;
    Unanswered unanswered = nullptr;  // the tries that end at their deadline
  };
  using O = UpgradeOutcome;
  auto keep = [](const std::string&) {};
  const Case cases[] = {
      {"missing file", [](const std::string& image) { ::unlink(image.c_str()); }, AckEverything,
       {"File open error"}, {}, false, O::LocalFileError},
      {"directory", [](const std::string& image) { ::unlink(image.c_str()); ::mkdir(image.c_str(), 0755); },
       AckEverything, {"File open error"}, {}, false, O::LocalFileError},
      // The dialog takes only an image the user may change.
      {"read-only image", [](const std::string& image) { ::chmod(image.c_str(), 0444); }, AckEverything,
       {"File open error"}, {}, false, O::LocalFileError},
      // Its size says nothing of what a read gives.
      {"/proc file", [](const std::string& image) { ::unlink(image.c_str()); ::symlink("/proc/self/status", image.c_str()); },
       AckEverything, {"File open error"}, {}, false, O::LocalFileError},
      {"2 GiB image", [](const std::string& image) { ::truncate(image.c_str(), 1LL << 31); }, AckEverything,
       {"File too large"}, {}, false, O::LocalFileError},
      // An empty image would leave the device without firmware.
      {"empty image", [](const std::string& image) { WriteFile(image, ""); }, AckEverything,
       {"The image file is empty"}, {}, false, O::LocalFileError},
      {"no answer", keep, Silent, {}, {S, S, S, UPG_FAILED}, false, O::NoAnswer, EverySend},
      {"refusal", keep, [](auto&, int) { return Replies{{Via::Transfer, Error(2, "Wrong password")}}; }, {},
       {S, S, S, UPG_FAILED}, false, O::Refused},
      // An answer, though none that can be taken: never called silence.
      {"option acknowledgement beyond what was asked", [](const std::string&) { SetRequestedOptions({1428, 0}); },
       [](const FakeDevice::Received& p, int) {
         return OpcodeOf(p.bytes) == 2 ? Replies{{Via::Transfer, device::OptionAckPacket({"blksize", "1500"})}}
                                       : Replies{};
       },
       {}, {S, S, S, UPG_FAILED}, false, O::BadOptionAck},
      {"silence mid-transfer", keep,
       [](const FakeDevice::Received& p, int index) { return index < 2 ? AckEverything(p, index) : Replies{}; }, {},
       {UPG_ACCEPTED, S, S, S, UPG_FAILED}, false, O::TransferFailed,
       [](const SentPacket& p) { return p.block >= 2; }},
      {"success", keep, AckEverything, {}, {UPG_ACCEPTED, 100, UPG_SUCCESS}, true, O::Upgraded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(image_);
    WriteFile(image_, RandomBytes(700, 7));
    SetRequestedOptions({});
    c.prepare(image_);
    recorder_.Clear();
    boxes_.clear();
    PinWaits(c.unanswered);
    FakeDevice device(c.device, TFTP_PORT);
    EXPECT_EQ(RunWorker().outcome, c.outcome);
    EXPECT_EQ(boxes_, c.boxes);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(Saved(), c.saved);
    if (!c.boxes.empty()) {
      EXPECT_TRUE(device.Packets().empty()) << "nothing is sent after a local failure";
    }
  }
  SetRequestedOptions({});
}

TEST_F(UpgradeWorkerTest, SuccessSavesAddressPathAndCountButNeverThePassword) {
  // One copy of each block: the plain phase, and no try ends.
  SetAdaptiveRetransmit(false);
  PinWaits(nullptr);
  FakeDevice device(AckEverything, TFTP_PORT);
  RunWorker();
  ASSERT_EQ(Codes().back(), UPG_SUCCESS);
  std::string stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/config"))
    stored += ReadFile(entry.path().string());
  EXPECT_NE(stored.find("\"TARGET_IP\"=\"127.0.0.1\""), std::string::npos) << stored;
  EXPECT_NE(stored.find(image_), std::string::npos);
  EXPECT_NE(stored.find("\"REPEAT_TIMES\"=dword:00000003"), std::string::npos);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // The device got the password, the full path as the file name, and the image.
  const auto packets = device.Packets();
  const std::string request(packets[0].bytes.begin(), packets[0].bytes.end());
  EXPECT_EQ(request, std::string("\0\2", 2) + image_ + '\0' + "octet" + '\0' + "s3cret" + '\0');
  EXPECT_EQ(std::string(packets[1].bytes.begin() + 4, packets[1].bytes.end()) +
                std::string(packets[2].bytes.begin() + 4, packets[2].bytes.end()),
            ReadFile(image_));
}

TEST_F(UpgradeWorkerTest, FailedSendsAreLocalNetworkErrors) {
  struct Case {
    const char* name;
    net::SendFaultHook fault;
    std::vector<std::string> boxes;
    std::vector<Posted> posted;
  };
  const Case cases[] = {
      {"the write request", [](const std::uint8_t* p, int) { return p[1] == 2; }, {},
       {StatusPost("Network send error"), CodePost(UPG_FAILED)}},
      {"a data block", [](const std::uint8_t* p, int) { return p[1] == 3; }, {"Sendto error!!"},
       {CodePost(UPG_ACCEPTED), CodePost(UPG_FAILED)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    boxes_.clear();
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));  // the request's answer is never too late
    net::SetSendFaultHook(c.fault);
    FakeDevice device(AckEverything, TFTP_PORT);
    EXPECT_EQ(RunWorker().outcome, UpgradeOutcome::LocalNetworkError);
    EXPECT_EQ(boxes_, c.boxes);
    EXPECT_EQ(recorder_.Codes(), c.posted);
  }
}

// Fills the descriptor table, so the next socket() fails; the table and
// its limit come back when this goes.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &limit_);
    rlimit low = limit_;
    low.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~FullDescriptorTable() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit_);
  }

 private:
  rlimit limit_{};
  std::vector<int> held_;
};

// Narrows this network namespace's ephemeral ports to one and takes it, so
// a bind to port 0 fails; the range comes back when this goes.
class NoFreeEphemeralPort {
 public:
  NoFreeEphemeralPort() {
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ >> last_;
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << kPort << ' ' << kPort;
    taken_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ::bind(taken_, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  ~NoFreeEphemeralPort() {
    ::close(taken_);
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << first_ << ' ' << last_;
  }

 private:
  static constexpr std::uint16_t kPort = 40000;
  unsigned first_ = 32768, last_ = 60999;
  int taken_ = -1;
};

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                 std::filesystem::directory_iterator()));
}

// The socket cannot be opened, or cannot be bound: the box says it all,
// nothing is posted, nothing stays open, and the slot is free for the
// next run.
TEST_F(UpgradeWorkerTest, SocketAndBindErrorsEndTheRunWithTheirBoxAlone) {
  enum class Fault { NoDescriptor, NoPort };
  struct Case {
    const char* name;
    Fault fault;
    std::string box;
  };
  const Case cases[] = {
      {"no descriptor for the socket", Fault::NoDescriptor, "Socket error!!"},
      {"no port to bind", Fault::NoPort, "Bind error!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    boxes_.clear();
    FakeDevice device(AckEverything, TFTP_PORT);
    const std::size_t open_before = OpenDescriptors();
    std::optional<FullDescriptorTable> no_descriptor;
    std::optional<NoFreeEphemeralPort> no_port;
    WorkerOptions options;
    options.on_image_loaded = [&](std::span<const std::uint8_t>) {
      // The image is read: only the socket is left to fail.
      if (c.fault == Fault::NoDescriptor) no_descriptor.emplace();
      if (c.fault == Fault::NoPort) no_port.emplace();
      return true;
    };
    EXPECT_EQ(RunWorker(std::move(options)).outcome, UpgradeOutcome::LocalNetworkError);
    no_descriptor.reset();
    no_port.reset();
    EXPECT_EQ(boxes_, std::vector<std::string>{c.box});
    EXPECT_TRUE(recorder_.Codes().empty()) << "nothing is posted after the box";
    EXPECT_EQ(OpenDescriptors(), open_before);
    EXPECT_TRUE(device.Packets().empty());
    EXPECT_FALSE(Saved());
  }
  recorder_.Clear();
  PinWaits(nullptr);
  FakeDevice device(AckEverything, TFTP_PORT);
  EXPECT_EQ(RunWorker().outcome, UpgradeOutcome::Upgraded) << "the slot is free again";
}

TEST_F(UpgradeWorkerTest, ReportCountsBytesPacketsAndRetries) {
  // The first copy of block 1 is lost, and its try alone ends at the
  // deadline (before the adaptive time-out would send it again); every other
  // try has the full wait, so no late answer adds a try.
  PinWaits([](const SentPacket& p) { return p.block == 1 && p.copy == 0; });
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    return index == 1 ? Replies{} : AckEverything(p, index);
  }, TFTP_PORT);
  const UpgradeReport report = RunWorker();
  EXPECT_EQ(report.outcome, UpgradeOutcome::Upgraded);
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.image_bytes, 700);
  EXPECT_EQ(report.stats.retries, 1);
  // The request, block 1 twice and block 2, and whatever copies a late
  // acknowledgement cost in the adaptive phase: every one that went.
  EXPECT_EQ(report.stats.packets_sent, 4u + report.stats.retransmissions);
  EXPECT_EQ(report.stats.packets_sent, SentPackets().size());
}

// A device that answers block 1 with an ERROR of its own: the dialog's rule
// sends the block again, the command line's ends at once; either way the
// device's words are the run's last, never a later time-out's.
TEST_F(UpgradeWorkerTest, DeviceTextStaysTheLastWordWhateverFollows) {
  struct Case {
    bool repeat;
    std::vector<std::string> texts;
    std::size_t data_sent;
  };
  const Case cases[] = {
      {true,
       {"flash write failed  retry 1/3", "device not response  retry 2/3", "device not response  retry 3/3",
        "flash write failed"},
       3},
      {false, {"flash write failed"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeat ? "repeated" : "ended at once");
    recorder_.Clear();
    SetRetryRefusedBlock(c.repeat);
    PinWaits([](const SentPacket& p) { return p.block == 1 && p.copy > 0; });
    FakeDevice device([](const FakeDevice::Received& p, int index) {
      if (index == 0) return AckEverything(p, index);
      return index == 1 ? Replies{{Via::Transfer, Error(0, "flash write failed")}} : Replies{};
    }, TFTP_PORT);
    const UpgradeReport report = RunWorker();
    SetRetryRefusedBlock(true);
    EXPECT_EQ(report.outcome, UpgradeOutcome::TransferRefused);
    ASSERT_TRUE(report.stats.device_error.has_value());
    EXPECT_EQ(report.stats.device_error->message, "flash write failed");
    EXPECT_EQ(recorder_.Texts(), c.texts);
    EXPECT_EQ(Codes().back(), UPG_FAILED);
    // The request and block 1's tries, and whatever copies the adaptive
    // phase sent within them.
    EXPECT_EQ(report.stats.packets_sent, 1 + c.data_sent + report.stats.retransmissions);
  }
}

// During the transfer a stranger's datagram is answered with ERROR 5 and
// changes nothing; the device's own acknowledgement goes on counting.
TEST_F(UpgradeWorkerTest, StrangerIsToldUnknownTransferIdAndTheTransferGoesOn) {
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    if (p.at == Via::Stranger) return Replies{};  // it only listens to what it is told
    if (index != 1) return AckEverything(p, index);
    return Replies{{Via::Stranger, Ack(1)}, {Via::Transfer, Ack(1), std::chrono::milliseconds(50)}};
  }, TFTP_PORT);
  const UpgradeReport report = RunWorker();
  EXPECT_EQ(report.outcome, UpgradeOutcome::Upgraded);
  EXPECT_EQ(report.stats.sessions_served, 1);
  EXPECT_EQ(report.stats.write_requests, 1);
  bool told = false;
  // The request, blocks 1 and 2 and the stranger's ERROR 5.
  for (const auto& p : PacketsOnceThere(device, 4))
    if (p.at == Via::Stranger) told = OpcodeOf(p.bytes) == 5 && BlockNumberOf(p.bytes) == 5;
  EXPECT_TRUE(told) << "the stranger got no ERROR 5";
}

TEST_F(UpgradeWorkerTest, HeldSettingsLockNeitherHoldsBackTheSuccessNorHangs) {
  // Another program holds the key's lock for the whole upgrade.
  const std::string lock_path = settings::KeyFile(kSettingsKey) + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  FakeDevice device(AckEverything, TFTP_PORT);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration success_after{};
  recorder_.OnPost([&](std::uint32_t code) {
    if (code == UPG_SUCCESS) success_after = std::chrono::steady_clock::now() - start;
  });
  const UpgradeReport report = RunWorker();
  recorder_.OnPost(nullptr);
  ::close(lock);
  EXPECT_EQ(report.outcome, UpgradeOutcome::Upgraded);
  EXPECT_EQ(Codes().back(), UPG_SUCCESS);
  EXPECT_FALSE(Saved()) << "the lock was never free";
  // The save gave up after its bounded wait; the success came before it.
  EXPECT_LT(success_after + std::chrono::milliseconds(500), report.elapsed);
}

TEST_F(UpgradeWorkerTest, OneWorkerAtATime) {
  FakeDevice device(Silent, TFTP_PORT);
  ASSERT_TRUE(StartUpgradeWorker());
  EXPECT_FALSE(StartUpgradeWorker());
  EXPECT_TRUE(UpgradeWorkerRunning());
  WaitUpgradeWorker();
  EXPECT_EQ(device.Packets().size(), 3u) << "only the first worker sent";
}

TEST_F(UpgradeWorkerTest, CancelWakesThePendingWaitAndSavesNothing) {
  // A wait so long that a cancel noticed only at its end stands out,
  // however busy the host.
  SetAckTimeout(std::chrono::seconds(60));
  FakeDevice device(Silent, TFTP_PORT);
  ASSERT_TRUE(StartUpgradeWorker());
  while (device.Packets().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the request waits
  const auto start = std::chrono::steady_clock::now();
  CancelUpgradeWorker();
  WaitUpgradeWorker();
  EXPECT_LT(std::chrono::steady_clock::now() - start, AckTimeout() / 2) << "not at the end of the wait";
  EXPECT_EQ(recorder_.Codes(), (std::vector<Posted>{StatusPost("Upgrade cancelled"), CodePost(UPG_FAILED)}));
  EXPECT_EQ(device.Packets().size(), 1u);
  EXPECT_FALSE(Saved());
}

TEST_F(UpgradeWorkerTest, CancelWhileTheImageLoadsSendsNothing) {
  FakeDevice device(AckEverything, TFTP_PORT);
  WorkerOptions options;
  options.on_image_loaded = [](std::span<const std::uint8_t>) {
    CancelUpgradeWorker();  // the user leaves while the image is read
    return true;
  };
  EXPECT_EQ(RunWorker(std::move(options)).outcome, UpgradeOutcome::Cancelled);
  EXPECT_TRUE(device.Packets().empty()) << "not even the write request, with its password";
  EXPECT_EQ(recorder_.Codes(), (std::vector<Posted>{StatusPost("Upgrade cancelled"), CodePost(UPG_FAILED)}));
}

TEST_F(UpgradeWorkerTest, ImageCheckCanRefuseBeforeAnythingIsSent) {
  FakeDevice device(AckEverything, TFTP_PORT);
  std::string seen;
  WorkerOptions options;
  options.on_image_loaded = [&](std::span<const std::uint8_t> image) {
    seen.assign(image.begin(), image.end());
    return false;
  };
  EXPECT_EQ(RunWorker(std::move(options)).outcome, UpgradeOutcome::ImageRefused);
  EXPECT_EQ(seen, ReadFile(image_)) << "the check sees the bytes that would be sent";
  EXPECT_TRUE(device.Packets().empty());
  EXPECT_TRUE(recorder_.Codes().empty());
}

TEST_F(UpgradeWorkerTest, CancellationBelongsToOneRun) {
  FakeDevice device(AckEverything, TFTP_PORT);
  CancelUpgradeWorker();  // nothing runs: nothing to stop, and nothing kept for later
  EXPECT_EQ(RunWorker().outcome, UpgradeOutcome::Upgraded);

  // A run that was stopped leaves nothing behind that stops the next one
  // or silences its boxes.
  WorkerOptions stop_at_load;
  stop_at_load.on_image_loaded = [](std::span<const std::uint8_t>) {
    CancelUpgradeWorker();
    return true;
  };
  EXPECT_EQ(RunWorker(std::move(stop_at_load)).outcome, UpgradeOutcome::Cancelled);
  EXPECT_FALSE(CancelRequested());
  recorder_.Clear();
  EXPECT_EQ(RunWorker().outcome, UpgradeOutcome::Upgraded);
  EXPECT_EQ(Codes().back(), UPG_SUCCESS);
}

}  // namespace
}  // namespace zelquist::testing
