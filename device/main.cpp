// SPDX-License-Identifier: MIT
// zelquist-device: a simulated device for demos and tests.
#include <csignal>
#include <cstdio>

#include "device/device_options.h"
#include "device/tftp_device.h"
#include "zelquist_version.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void OnStop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace zelquist::device;
  std::string error;
  std::optional<DeviceOptions> options = ParseDeviceOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "zelquist-device: %s\nTry 'zelquist-device --help' for more information.\n", error.c_str());
    return 1;
  }
  if (options->help) {
    std::fputs(kDeviceUsageText, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%s\n", DeviceVersionLine().c_str());
    return 0;
  }
  // Found out now, not after the first whole image has been received.
  if (const std::string problem = StoreProblem(options->store); !problem.empty()) {
    std::fprintf(stderr, "zelquist-device: --store %s: %s\n", options->store.c_str(), problem.c_str());
    return 1;
  }
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  return TftpDevice(*options).Serve(stop_requested);
}
