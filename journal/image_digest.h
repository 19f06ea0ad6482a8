// SPDX-License-Identifier: MIT
// The fingerprint of a firmware image: SHA-256 from OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelquist::journal {

// 64 lower-case hex digits; empty only if libcrypto itself fails.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// The same digest over bytes that come piece by piece (an image hashed
// as it is read).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(std::span<const std::uint8_t> bytes);
  // The digest of everything added (as Sha256Hex); empty if libcrypto failed.
  std::string Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// Whether text is a SHA-256 written as 64 hex digits (either case).
bool IsSha256Hex(std::string_view text);

// The same digest in lower case, for comparing.
std::string LowerHex(std::string_view text);

}  // namespace zelquist::journal
