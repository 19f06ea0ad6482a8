// SPDX-License-Identifier: MIT
// A fleet's device runs in a process of its own, forked from the fleet's
// process without a new program: it shares the fleet's code, libraries and
// memory until it writes them, so a running device costs little more than
// its own stack, heap and socket. What it is handed is what a device's
// process is always handed: its command line (the device, --fleet-child
// and the run's options), the password on standard input, the image on
// descriptor 3 (sealed, or still arriving as `arriving` tells); it reports its result line on standard output and its
// status lines on standard error. A crash or a hang stays its own.
#pragma once

#include <string>
#include <vector>

#include "cli/streamed_image.h"

namespace zelquist::cli {

struct DeviceProcessFds {
  int input;   // becomes standard input: the password
  int output;  // becomes standard output: the result line
  int error;   // becomes standard error: status lines
  int image;   // becomes kSharedImageFd
};

// In the child just forked from the single-threaded fleet process: takes
// only the descriptors above, a process group, signal mask and stop
// signals of its own, runs the device's upgrade from `args` (the program's
// name first) and ends the process with its exit status.
// arriving: the fleet's image is still loading (in memory this process
// shares with the fleet's), and the device sends it as it arrives.
[[noreturn]] void RunDeviceProcess(const DeviceProcessFds& fds, std::vector<std::string> args,
                                   const ImageLoadState* arriving);

}  // namespace zelquist::cli
