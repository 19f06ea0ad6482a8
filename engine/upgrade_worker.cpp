// SPDX-License-Identifier: MIT
#include "engine/upgrade_worker.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <thread>

#include "engine/cancel_signal.h"
#include "engine/image_file.h"
#include "engine/late_sessions.h"
#include "engine/retransmit_policy.h"
#include "engine/message_box.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/texts.h"
#include "engine/upgrade_job.h"
#include "engine/windowed_send.h"
#include "settings/settings.h"

namespace zelquist {

namespace {

// The one worker slot. The mutex guards starting and reaping only: nobody
// joins while holding it.
std::mutex slot_mutex;
std::thread worker_thread;
std::atomic<bool> worker_running{false};

// Closes the socket when the transfer leaves, whichever way.
class SocketGuard {
 public:
  explicit SocketGuard(net::SOCKET s) : s_(s) {}
  ~SocketGuard() { net::closesocket(s_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  net::SOCKET s_;
};

// Why a phase that returned 0 failed.
UpgradeOutcome FailureOf(UpgradeOutcome device_side) {
  if (CancelRequested()) return UpgradeOutcome::Cancelled;
  if (ThreadTransferStats().image_unreadable) return UpgradeOutcome::LocalFileError;
  if (ThreadTransferStats().send_failed) return UpgradeOutcome::LocalNetworkError;
  return device_side;
}

// The device's own words stay the run's last: a try that timed out after
// the device refused a block (the dialog repeats such a block) does not
// replace them on the status line, in the journal or in History.
void KeepDeviceWords() {
  const TransferStats& stats = ThreadTransferStats();
  if (!stats.data_refused || !stats.device_error || !RetryRefusedBlock() || CancelRequested()) return;
  SetStatusText(stats.device_error->message.c_str(), stats.device_error->message.size());
  PostUpgradeNotify(UPG_STATUS_TEXT);
}

// Everything after the image is in memory. Returns the outcome, or nothing
// when the socket could not be opened (its box said it all). The socket is
// closed here, before the caller releases the image and posts.
std::optional<UpgradeOutcome> RunTransfer(std::span<const std::uint8_t> image, const ImageArrival* arrival,
                                          bool& accepted) {
  sockaddr_in peer{};
  const net::SOCKET s = OpenTftpSocket(UpgradeJob.szTargetIp, TFTP_PORT, peer);
  if (s == net::INVALID_SOCKET) return std::nullopt;
  SocketGuard socket_guard(s);
  // Read once: a change applies from the next run on.
  RequestedOptions asked = FitWindowToSocket(s, RequestedTransferOptions());
  if (asked.tell_size) asked.size = static_cast<std::uint32_t>(image.size());
  AgreedOptions agreed;
  DeviceSessions sessions(peer, asked.any());
  if (!SendWriteRequest(s, peer, UpgradeJob.szTargetFile, asked, agreed, &sessions)) {
    // A device that answered is never called silent.
    const TransferStats& stats = ThreadTransferStats();
    return FailureOf(stats.request_answered     ? UpgradeOutcome::Refused
                     : stats.option_ack_refused ? UpgradeOutcome::BadOptionAck
                                                : UpgradeOutcome::NoAnswer);
  }
  // The device has accepted (and may be erasing its flash) even when a stop
  // came meanwhile: the report says so.
  accepted = true;
  if (StoppedByCancel()) return UpgradeOutcome::Cancelled;  // nothing of the image sent
  PostUpgradeNotify(UPG_ACCEPTED);
  const auto size = static_cast<std::int32_t>(image.size());
  if (!SendImage(s, peer, size, image.data(), DataPhase{agreed, arrival, &sessions})) {
    KeepDeviceWords();
    return FailureOf(ThreadTransferStats().data_refused ? UpgradeOutcome::TransferRefused
                                                        : UpgradeOutcome::TransferFailed);
  }
  ++ThreadTransferStats().sessions_served;
  // Not done yet when a copy of the request may still open a session.
  if (ServeLateSessions(s, size, image.data(), asked, arrival, sessions) != LateSessionsEnd::AllServed)
    return FailureOf(UpgradeOutcome::LateSessionFailed);
  return UpgradeOutcome::Upgraded;
}

UpgradeReport RunUpgrade(const WorkerOptions& options) {
  const auto start = ReplyClock::now();
  ThreadTransferStats() = {};
  UpgradeReport report{UpgradeOutcome::LocalFileError, false, -1, {}, {}};
  auto finish = [&](UpgradeOutcome outcome) {
    report.outcome = outcome;
    report.stats = ThreadTransferStats();
    report.elapsed = ReplyClock::now() - start;
    return report;
  };
  std::optional<UpgradeOutcome> outcome;
  {
    LoadedImage loaded;
    std::span<const std::uint8_t> image = options.image;
    if (image.empty()) {
      loaded = LoadImageFile(UpgradeJob.szTargetFile, options.image_access);
      if (loaded.failure) {
        ShowMessageBox(*loaded.failure);
        return finish(UpgradeOutcome::LocalFileError);  // nothing posted: the box said it all
      }
      image = {loaded.bytes.get(), static_cast<std::size_t>(loaded.size)};
    }
    report.image_bytes = static_cast<std::int64_t>(image.size());
    if (options.on_image_loaded && !options.on_image_loaded(image)) {
      if (options.before_release) options.before_release();
      return finish(UpgradeOutcome::ImageRefused);
    }
    // A stop asked for while the image loaded sends nothing: the request
    // phase checks before its first send.
    outcome = RunTransfer(image, options.image.empty() ? nullptr : options.arrival, report.accepted);
    if (options.before_release) options.before_release();
  }  // socket closed inside, image released here
  if (!outcome) return finish(UpgradeOutcome::LocalNetworkError);  // nothing posted: the box said it all
  if (*outcome != UpgradeOutcome::Upgraded) {
    PostUpgradeNotify(UPG_FAILED);
    return finish(*outcome);
  }
  // The values of this upgrade are copied before the success is shown: the
  // buttons come back with it, and a new upgrade may then rewrite the
  // record while the save still runs. A slow save never holds the success
  // back.
  const SavedSettings saved = SettingsFromJob();
  PostUpgradeNotify(UPG_SUCCESS);
  if (options.save_settings_on_success) SaveSettings(saved);
  return finish(UpgradeOutcome::Upgraded);
}

}  // namespace

net::SOCKET OpenTftpSocket(const char* ip, std::uint16_t port, sockaddr_in& peer) {
  const net::SOCKET s = net::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == net::INVALID_SOCKET) {
    ShowMessageBox(MessageId::SocketError);
    return net::INVALID_SOCKET;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(0);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  peer = sockaddr_in{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = ::inet_addr(ip);
  if (net::bind(s, local) != 0) {
    ShowMessageBox(MessageId::BindError);
    net::closesocket(s);
    return net::INVALID_SOCKET;
  }
  return s;
}

std::uint32_t UpgradeThreadProc(void*) {
  RunUpgrade(WorkerOptions{});
  return 0;
}

bool StartUpgradeWorker(WorkerOptions options) {
  std::thread ended;
  {
    std::lock_guard lock(slot_mutex);
    if (worker_running.load()) return false;
    ended = std::move(worker_thread);  // a run that has ended, not yet reaped
    BeginCancellableRun();
    worker_running.store(true);
    worker_thread = std::thread([options = std::move(options)] {
      const UpgradeReport report = RunUpgrade(options);
      EndCancellableRun();
      worker_running.store(false);  // the slot is free before the front end hears of the end
      if (options.on_ended) options.on_ended(report);
    });
  }
  if (ended.joinable()) ended.join();
  return true;
}

bool UpgradeWorkerRunning() { return worker_running.load(); }

void CancelUpgradeWorker() { RequestCancel(); }

void WaitUpgradeWorker() {
  std::thread running;
  {
    std::lock_guard lock(slot_mutex);
    running = std::move(worker_thread);
  }
  if (running.joinable()) running.join();
}

}  // namespace zelquist
