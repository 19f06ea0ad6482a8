// One whole upgrade on a thread of its own, and the one-at-a-time control
// of that thread.
#pragma once

#include <cstdint>

#include "engine/udp_socket.h"

namespace zelquist {

// Creates the UDP socket bound to any local port and fills peer with
// ip:port. Returns the socket, or -1 after its own message box.
net::SOCKET OpenTftpSocket(const char* ip, std::uint16_t port, sockaddr_in& peer);

// The worker's body: loads szTargetFile, sends it to szTargetIp and posts
// the outcome. Always returns 0.
std::uint32_t UpgradeThreadProc(void* unused);

struct WorkerOptions {
  bool save_settings_on_success = true;
};

// Starts the worker unless one is running; a refused start changes nothing.
bool StartUpgradeWorker(WorkerOptions options = {});
bool UpgradeWorkerRunning();
// Asks the running worker to stop: a pending reply wait wakes at once, the
// worker releases everything, saves nothing and ends.
void CancelUpgradeWorker();
// Waits until the last started worker has ended.
void WaitUpgradeWorker();

}  // namespace zelquist
