// SPDX-License-Identifier: MIT
// A device as the user names it: a four-part address, or a host name that
// is resolved once, to IPv4, before anything is sent to any device.
#pragma once

#include <string>

namespace zelquist::cli {

struct ResolvedDevice {
  std::string given;    // as the user wrote it
  std::string address;  // dotted IPv4; empty when it did not resolve
  // Why not: empty on success. name_lookup: the resolver's reason for a
  // name; several_addresses: a name with more than one address (which
  // device is meant is not known); invalid_address otherwise.
  std::string error;
  const char* reason = nullptr;
};

// An address stands for itself. A name (letters, digits, '-' and '.', with
// a letter somewhere) goes to the resolver, IPv4 only; it must have
// exactly one address, one a device may have. Anything else, short address forms such
// as 1.2.3 included, is an invalid address and never reaches the resolver
// (it would read them as 1.2.0.3).
ResolvedDevice ResolveDevice(const std::string& given);

// "name (a.b.c.d)" for a name, the address alone for an address; escaped
// for a terminal.
std::string DeviceLabel(const std::string& given, const std::string& address);

}  // namespace zelquist::cli
