#include "engine/upgrade_worker.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/cancel_signal.h"
#include "engine/image_file.h"
#include "engine/message_box.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/upgrade_job.h"
#include "settings/settings.h"

namespace zelquist {

namespace {

std::mutex slot_mutex;
std::thread worker_thread;
std::atomic<bool> worker_running{false};
WorkerOptions current_options;

// Closes the socket when the worker leaves, whichever way.
class SocketGuard {
 public:
  explicit SocketGuard(net::SOCKET s) : s_(s) {}
  ~SocketGuard() { net::closesocket(s_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  net::SOCKET s_;
};

// Everything after the image is in memory; gives the final code to post, or
// nothing when the socket could not be opened. The socket is closed here,
// before the caller releases the image and posts.
std::optional<std::uint32_t> RunTransfer(const LoadedImage& image) {
  sockaddr_in peer{};
  const net::SOCKET s = OpenTftpSocket(UpgradeJob.szTargetIp, TFTP_PORT, peer);
  if (s == net::INVALID_SOCKET) return std::nullopt;
  SocketGuard socket_guard(s);
  if (!SendWriteRequest(s, peer, UpgradeJob.szTargetFile)) return UPG_FAILED;
  if (CancelRequested()) return UPG_FAILED;
  PostUpgradeNotify(UPG_ACCEPTED);
  return SendImage(s, peer, image.size, image.bytes.get()) ? UPG_SUCCESS : UPG_FAILED;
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
  std::optional<std::uint32_t> outcome;
  {
    LoadedImage image = LoadImageFile(UpgradeJob.szTargetFile);
    if (!image.ok) {
      ShowMessageBox(image.failure);
      return 0;
    }
    outcome = RunTransfer(image);
  }  // socket closed inside, image released here
  if (!outcome) return 0;  // socket or bind failed: the box said it all
  // Saved before the success is shown, so an upgrade started the moment the
  // buttons come back cannot race the save.
  if (outcome == UPG_SUCCESS && current_options.save_settings_on_success) SaveSettings();
  PostUpgradeNotify(*outcome);
  return 0;
}

bool StartUpgradeWorker(WorkerOptions options) {
  std::lock_guard lock(slot_mutex);
  if (worker_running.load()) return false;
  if (worker_thread.joinable()) worker_thread.join();  // ended, not yet reaped
  ClearCancel();
  current_options = options;
  worker_running.store(true);
  worker_thread = std::thread([] {
    UpgradeThreadProc(nullptr);
    worker_running.store(false);  // the slot is free only after the last step
  });
  return true;
}

bool UpgradeWorkerRunning() { return worker_running.load(); }

void CancelUpgradeWorker() {
  if (worker_running.load()) RequestCancel();
}

void WaitUpgradeWorker() {
  std::lock_guard lock(slot_mutex);
  if (worker_thread.joinable()) worker_thread.join();
}

}  // namespace zelquist
