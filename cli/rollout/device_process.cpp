// SPDX-License-Identifier: MIT
#include "cli/rollout/device_process.h"

#include <linux/close_range.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "cli/cli_options.h"
#include "cli/exit_status.h"
#include "cli/rollout/shared_image.h"
#include "cli/single_upgrade.h"
#include "cli/stop_signals.h"

namespace zelquist::cli {

void RunDeviceProcess(const DeviceProcessFds& fds, std::vector<std::string> args, const ImageLoadState* arriving) {
  // A group of its own: a Ctrl+C on the terminal reaches the fleet's
  // process only, which hands each stop signal on exactly once.
  ::setpgid(0, 0);
  if (::dup2(fds.input, STDIN_FILENO) < 0 || ::dup2(fds.output, STDOUT_FILENO) < 0 ||
      ::dup2(fds.error, STDERR_FILENO) < 0 || ::dup2(fds.image, kSharedImageFd) < 0)
    ::_exit(kExitUsage);
  // Nothing else of the fleet's: no other device's pipes, not its
  // stop-signal pipe.
  ::close_range(kSharedImageFd + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ReinstallStopSignals();
  // One heap for the device's two threads: a second arena would cost
  // memory each device pays alone.
  ::mallopt(M_ARENA_MAX, 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string error;
  const std::optional<CliOptions> options = ParseCliOptions(static_cast<int>(args.size()), argv.data(), error);
  ::_exit(options ? UpgradeOneDevice(*options, arriving) : kExitUsage);
}

}  // namespace zelquist::cli
