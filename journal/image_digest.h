// SPDX-License-Identifier: MIT
// The fingerprint of a firmware image: SHA-256 from OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelquist::journal {

// 64 lower-case hex digits; empty only if libcrypto itself fails.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// Whether text is a SHA-256 written as 64 hex digits (either case).
bool IsSha256Hex(std::string_view text);

// The same digest in lower case, for comparing.
std::string LowerHex(std::string_view text);

}  // namespace zelquist::journal
