// SPDX-License-Identifier: MIT
// One whole upgrade on a thread of its own, and the one-at-a-time control
// of that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/image_arrival.h"
#include "engine/image_file.h"
#include "engine/transfer_stats.h"
#include "engine/udp_socket.h"

namespace zelquist {

// Creates the UDP socket bound to any local port and fills peer with
// ip:port. Returns the socket, or -1 after its own message box.
net::SOCKET OpenTftpSocket(const char* ip, std::uint16_t port, sockaddr_in& peer);

// The worker's body: loads szTargetFile, sends it to szTargetIp and posts
// the outcome. Always returns 0.
std::uint32_t UpgradeThreadProc(void* unused);

// How a run ended, from what happened (never from a text). A report that
// was never filled in reads as a failure, never as a success.
enum class UpgradeOutcome {
  LocalFileError,     // the image could not be loaded (a box said why)
  ImageRefused,       // the front end's image check refused it; nothing sent
  LocalNetworkError,  // socket, bind or a send failed on this machine
  Refused,            // the device answered the request, but not with an acknowledgement
  NoAnswer,           // no reply from the device to any try of the request
  // The device answered the request with an option acknowledgement that
  // could not be taken (and no refusal): nothing of the image was sent.
  BadOptionAck,
  TransferFailed,     // the device stopped acknowledging the image
  TransferRefused,    // the device answered a block with an ERROR of its own
  // The image went whole to one session, but a repeated request opened
  // another on the device (which empties the image) that could not be
  // given it: the device may hold nothing.
  LateSessionFailed,
  Cancelled,
  Upgraded,
};

struct UpgradeReport {
  UpgradeOutcome outcome;
  bool accepted;             // the device accepted the write request
  std::int64_t image_bytes;  // -1 when the image was not loaded
  TransferStats stats;       // with the image bytes the device acknowledged
  std::chrono::steady_clock::duration elapsed;
};

struct WorkerOptions {
  bool save_settings_on_success = true;
  // When not empty: the image to send, already in memory and checked by
  // the caller, who keeps it until on_ended; szTargetFile is then not read.
  std::span<const std::uint8_t> image;
  // How szTargetFile is opened when it is read here: the dialog's rule
  // (an image the user may change) unless the caller only reads images.
  ImageAccess image_access = ImageAccess::ReadWrite;
  // With image: when not null, the image is still being read into it, and
  // the transfer sends each block once its bytes are there (the request
  // may go before). A read that fails ends the upgrade as LocalFileError,
  // accepted or not.
  const ImageArrival* arrival = nullptr;
  // Called on the worker thread with the image as loaded, before anything
  // is sent; false refuses it (a fingerprint that differs, say).
  std::function<bool(std::span<const std::uint8_t> image)> on_image_loaded;
  // Called on the worker thread once the transfer has ended (or never
  // started), while the image is still held: the last moment anything the
  // caller began in on_image_loaded may read its bytes.
  std::function<void()> before_release;
  // Called on the worker thread as its very last step, after the last
  // notification was posted and the slot was freed.
  std::function<void(const UpgradeReport& report)> on_ended;
};

// Starts the worker unless one is running; a refused start changes nothing.
bool StartUpgradeWorker(WorkerOptions options = {});
bool UpgradeWorkerRunning();
// Asks the running worker to stop: a pending reply wait wakes at once, the
// worker releases everything, saves nothing and ends. Only the run in
// progress is stopped; with none, nothing happens. Safe in a signal handler.
void CancelUpgradeWorker();
// Waits until the last started worker has ended (its on_ended included).
// The thread that waits must not be one the worker blocks on (a message
// box shown on it): such a caller waits for on_ended instead.
void WaitUpgradeWorker();

}  // namespace zelquist
