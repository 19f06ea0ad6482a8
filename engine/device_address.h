// SPDX-License-Identifier: MIT
// The one check of a device address, shared by the dialog and the command
// line.
#pragma once

#include <string_view>

namespace zelquist {

// Whether text names a unicast IPv4 address a device may have, written in
// decimal dotted form with 1 to 4 parts (the short forms 10.1 = 10.0.0.1
// and 127.1 stay accepted). Refused: a part with a leading zero (the classic
// parser would read it as octal and send elsewhere), hexadecimal, any other
// or trailing text, 0.0.0.0, and multicast or reserved addresses
// (224.0.0.0 and above, 255.255.255.255 included).
bool IsDeviceAddress(std::string_view text);

}  // namespace zelquist
