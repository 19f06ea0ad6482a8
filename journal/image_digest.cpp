// SPDX-License-Identifier: MIT
#include "journal/image_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zelquist::journal {

namespace {
// Deleter so the unique_ptr in Context frees the libcrypto digest context with EVP_MD_CTX_free
// when the stream goes.
struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// A SHA-256 is 32 bytes, two hex digits each.
constexpr std::size_t kDigestHexSize = 64;
}  // namespace

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  // A context that could not be made or set up marks the stream failed, so Add does nothing and
  // Finish returns empty.
  failed_ = !context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::span<const std::uint8_t> bytes) {
  // Once failed, later pieces are ignored and the failure stays.
  if (!failed_) failed_ = EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1;
}

std::string Sha256Stream::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) return {};
  // A second Finish returns empty rather than a digest.
  failed_ = true;  // finished: nothing more is added
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA5 becomes "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}

bool IsSha256Hex(std::string_view text) {
  // Either case passes, so callers compare through LowerHex.
  return text.size() == kDigestHexSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string LowerHex(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace zelquist::journal
