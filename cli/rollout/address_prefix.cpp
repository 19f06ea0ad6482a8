// SPDX-License-Identifier: MIT
#include "cli/rollout/address_prefix.h"

#include <arpa/inet.h>

#include <cstdint>

#include "engine/device_address.h"
#include "engine/texts.h"
#include "journal/display_text.h"

namespace zelquist::cli {

// Returns true with text untouched when there is no slash; the escaped copy for messages is taken
// first, so every refusal shows the value as given.
bool DropAddressPrefix(std::string& text, std::string& why) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return true;
  const std::string shown = journal::EscapeForTerminal(text);
  const std::string prefix = text.substr(slash + 1), address = text.substr(0, slash);
  // Only one or two digits pass, so stoi can neither throw nor overflow; "", "033" or "/33" are
  // refused here.
  if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(prefix) > 32)
    return why = "a bad prefix length (0 to 32) after the address: " + shown, false;
  if (!IsDeviceAddress(address)) return why = std::string(MessageTextOf(MessageId::InvalidIpAddress)) + ": " + shown, false;
  // Up to /30 a network has an address of its own and a broadcast address
  // besides its hosts' (/31 and /32 have none).
  const int length = std::stoi(prefix);
  if (length <= 30) {
    const std::uint32_t host_bits = length == 0 ? ~0u : ~0u >> length;
    // inet_addr gives network byte order; ntohl turns it around so the mask takes the address's
    // last bits.
    const std::uint32_t host = ntohl(::inet_addr(address.c_str())) & host_bits;
    if (host == 0) return why = "the network's own address, no device's: " + shown, false;
    if (host == host_bits) return why = "the network's broadcast address, no device's: " + shown, false;
  }
  // Text changes only once every check has passed; a false return leaves the prefix in place.
  text = address;
  return true;
}

}  // namespace zelquist::cli
