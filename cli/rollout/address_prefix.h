// SPDX-License-Identifier: MIT
// An address as inventories export an interface's: 10.10.2.11/24. The
// device is the address; the prefix only tells what the address may not
// be (its network's own address, or its broadcast address).
#pragma once

#include <string>

namespace zelquist::cli {

// Drops a "/prefix" from text. False, with why (for the user, naming the
// value), when the prefix is no length from 0 to 32, or the address before
// it is no device's address or none a device on that network may have.
// Text without a prefix is left as it is.
bool DropAddressPrefix(std::string& text, std::string& why);

}  // namespace zelquist::cli
