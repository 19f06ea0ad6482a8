// zelquist-device: a simulated device for demos and tests.
#include <csignal>
#include <cstdio>

#include "tools/device/device_options.h"
#include "tools/device/tftp_device.h"
#include "zelquist_version.h"

namespace {
// Written only by OnStop and passed to Serve; a volatile std::sig_atomic_t is the kind of object a
// signal handler may portably write.
volatile std::sig_atomic_t stop_requested = 0;
void OnStop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace zelquist::device;
  std::string error;
  // When parsing fails the result is empty and error says why; that reason, then the usage, goes
  // to stderr and the exit status is 1.
  std::optional<DeviceOptions> options = ParseDeviceOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "zelquist-device: %s\n\n%s", error.c_str(), DEVICE_USAGE);
    return 1;
  }
  // Help and version are answered with status 0 before any handler is installed or the device
  // serves.
  if (options->help) {
    std::fputs(DEVICE_USAGE, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("zelquist-device %s\n", zelquist::kVersion);
    return 0;
  }
  // SIGINT and SIGTERM only raise the flag; whatever Serve returns becomes the exit status.
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  return TftpDevice(*options).Serve(stop_requested);
}
