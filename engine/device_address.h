// SPDX-License-Identifier: MIT
// The one check of a device address, shared by the dialog and the command
// line.
#pragma once

#include <string_view>

namespace zelquist {

// Whether text names a unicast IPv4 address a device may have, written in
// decimal dotted form with exactly 4 parts. Refused: the short forms (10.1,
// 127.1, 1.2.3: a typo there would send the password to another host), a
// part with a leading zero (the classic parser would read it as octal and
// send elsewhere), hexadecimal, any other or trailing text, 0.0.0.0, and
// multicast or reserved addresses (224.0.0.0 and above, 255.255.255.255
// included).
bool IsDeviceAddress(std::string_view text);

}  // namespace zelquist
