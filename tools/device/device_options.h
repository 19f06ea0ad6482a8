// Command line of zelquist-device.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <set>
#include <string>

namespace zelquist::device {

struct DeviceOptions {
  sockaddr_in listen{};
  std::optional<std::string> password;  // when set, the request must carry it
  std::string store = ".";
  int erase_delay_ms = 0;
  std::optional<std::string> refuse;  // answer every request with this error
  bool silent = false;
  std::set<unsigned> drop;  // DATA blocks (counted from 1) lost once each
  int retransmit_ms = 1000;
  bool once = false;
  bool help = false;
  bool version = false;
};

std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, std::string& error);

extern const char DEVICE_USAGE[];

}  // namespace zelquist::device
