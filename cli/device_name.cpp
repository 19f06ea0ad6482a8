// SPDX-License-Identifier: MIT
#include "cli/device_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/device_address.h"
#include "engine/texts.h"
#include "journal/display_text.h"

namespace zelquist::cli {

namespace {

// Accepts at most 253 characters, not starting with '.' or '-', made only of letters, digits, '-'
// and '.', with at least one letter; so "1.2.3", which has no letter, is refused here and never
// reaches the resolver.
bool LooksLikeName(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
  const bool allowed = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
  return allowed && std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
}

}  // namespace

ResolvedDevice ResolveDevice(const std::string& given) {
  using journal::EscapeForTerminal;
  // An address is its own label: given and address are the same string, and the error and reason
  // stay empty.
  if (IsDeviceAddress(given)) return {given, given, {}, nullptr};
  if (!LooksLikeName(given))
    return {given, {}, std::string(MessageTextOf(MessageId::InvalidIpAddress)) + ": " + EscapeForTerminal(given),
            "invalid_address"};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // IPv4 only, and a fixed socket type so the resolver does not list each address once per socket
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int failed = ::getaddrinfo(given.c_str(), nullptr, &hints, &found);
  // On EAI_SYSTEM the message says "system error" instead of the resolver's text; any other
  // failure uses gai_strerror's text.
  if (failed != 0)
    return {given, {}, EscapeForTerminal(given) + ": " + (failed == EAI_SYSTEM ? "system error" : ::gai_strerror(failed)),
            "name_lookup"};
  // Every address the name has, in the resolver's order, each once.
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    // The same address given twice, for example by two identical hosts lines, is kept once, at its
    // first position.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  // Round-robin names and hosts files with two lines for a name: which
  // device would get the image is the resolver's choice, and the others
  // would be left out without a word.
  if (addresses.size() > 1) {
    std::string list;
    for (const std::string& address : addresses) list += (list.empty() ? "" : ", ") + address;
    return {given, {}, EscapeForTerminal(given) + ": resolves to several addresses (" + list + "); name one device by its address",
            "several_addresses"};
  }
  const std::string& text = addresses.at(0);
  // A name with one address still fails when IsDeviceAddress refuses that address; the reason is
  // then name_lookup.
  if (!IsDeviceAddress(text))
    return {given, {}, EscapeForTerminal(given) + ": resolves to " + text + ", which no device may have",
            "name_lookup"};
  return {given, text, {}, nullptr};
}

std::string DeviceLabel(const std::string& given, const std::string& address) {
  const std::string shown = journal::EscapeForTerminal(given);
  return address.empty() || address == given ? shown : shown + " (" + address + ")";
}

}  // namespace zelquist::cli
