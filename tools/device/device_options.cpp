#include "tools/device/device_options.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>

namespace zelquist::device {

const char DEVICE_USAGE[] =
    "Usage: zelquist-device [options]\n"
    "A device that takes firmware images over TFTP with a password field,\n"
    "for demos and tests. Each accepted request is answered from a new\n"
    "transfer port; a complete image is stored in the store folder under\n"
    "the last component of the requested name.\n"
    "\n"
    "Options:\n"
    "  --listen IP:PORT     where requests arrive (default 127.0.0.1:69)\n"
    "  --password P         the device password; a request without it is refused\n"
    "  --store DIR          folder for received images (default .)\n"
    "  --erase-delay MS     wait before accepting a request, as a flash erase does\n"
    "  --refuse TEXT        refuse every request with this error text\n"
    "  --silent             never answer\n"
    "  --drop N[,N...]      lose DATA block N (counted from 1) the first time it comes\n"
    "  --retransmit MS      repeat the last ACK after this much silence (default 1000)\n"
    "  --once               exit after one stored image\n"
    "  -V, --version        show the version\n"
    "  --help               show this text\n";

namespace {

// Unlike ParseTries there is no errno check. An empty text, trailing characters or a value outside
// min..max is refused.
bool ParseInt(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && out >= min && out <= max;
}

bool ParseListen(const std::string& text, sockaddr_in& out) {
  const std::size_t colon = text.rfind(':');
  long port = 69;
  std::string ip = text;
  if (colon != std::string::npos) {
    ip = text.substr(0, colon);
    if (!ParseInt(text.substr(colon + 1), 1, 65535, port)) return false;
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

}  // namespace

std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, std::string& error) {
  DeviceOptions o;
  ParseListen("127.0.0.1:69", o.listen);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string value = has_value ? argv[i + 1] : "";
    long n = 0;
    // Always steps past the value, even when it is refused. When a value is missing or bad, the
    // error reads for example "--listen needs IP:PORT".
    auto need = [&](bool ok, const char* what) {
      if (!has_value || !ok) error = arg + " needs " + what;
      ++i;
      return has_value && ok;
    };
    if (arg == "--help") {
      o.help = true;
    } else if (arg == "--version" || arg == "-V") {
      o.version = true;
    } else if (arg == "--silent") {
      o.silent = true;
    } else if (arg == "--once") {
      o.once = true;
    } else if (arg == "--listen") {
      // ParseListen writes into o.listen before need checks the result, but a failure returns with
      // no options at all.
      if (!need(ParseListen(value, o.listen), "IP:PORT")) return std::nullopt;
    } else if (arg == "--password") {
      if (!need(true, "a text")) return std::nullopt;
      o.password = value;
    } else if (arg == "--store") {
      if (!need(true, "a folder")) return std::nullopt;
      o.store = value;
    } else if (arg == "--refuse") {
      if (!need(true, "a text")) return std::nullopt;
      o.refuse = value;
    } else if (arg == "--erase-delay") {
      if (!need(ParseInt(value, 0, 600000, n), "milliseconds")) return std::nullopt;
      o.erase_delay_ms = static_cast<int>(n);
    } else if (arg == "--retransmit") {
      if (!need(ParseInt(value, 1, 600000, n), "milliseconds")) return std::nullopt;
      o.retransmit_ms = static_cast<int>(n);
    } else if (arg == "--drop") {
      // The items are comma-separated, so "3,7" drops blocks 3 and 7. An empty item such as "3,,7"
      // is refused. An empty value has no items, so it passes and drops nothing.
      std::stringstream list(value);
      bool ok = has_value;
      for (std::string item; ok && std::getline(list, item, ',');) {
        ok = ParseInt(item, 1, 0x7FFFFFFF, n);
        // Runs even when the item was refused, but a refusal then makes need fail, so the set is
        // never returned.
        o.drop.insert(static_cast<unsigned>(n));
      }
      if (!need(ok, "block numbers")) return std::nullopt;
    } else {
      error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace zelquist::device
