// SPDX-License-Identifier: MIT
#include "journal/image_version.h"

#include <algorithm>

namespace zelquist::journal {

namespace {

constexpr std::size_t kLongestVersion = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AllOf(std::string_view text, std::string_view punctuation) {
  for (char c : text)
    if (!IsDigit(c) && !IsLetter(c) && punctuation.find(c) == std::string_view::npos) return false;
  return true;
}

struct Parts {
  unsigned long epoch = 0;
  std::string_view upstream;
  std::string_view revision;  // empty when there is none
};

// Split as Debian splits: the epoch before the first colon, the revision
// after the last hyphen.
Parts Split(std::string_view text) {
  Parts parts;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    for (char c : text.substr(0, colon)) parts.epoch = parts.epoch * 10 + static_cast<unsigned long>(c - '0');
    text.remove_prefix(colon + 1);
  }
  const std::size_t hyphen = text.rfind('-');
  parts.upstream = text.substr(0, hyphen);
  if (hyphen != std::string_view::npos) parts.revision = text.substr(hyphen + 1);
  return parts;
}

// The weight of a character outside a run of digits: the end and digits
// 0, a tilde before all, letters before every other character.
int Weight(std::string_view s, std::size_t i) {
  if (i >= s.size() || IsDigit(s[i])) return 0;
  const int c = static_cast<unsigned char>(s[i]);
  if (IsLetter(s[i])) return c;
  if (s[i] == '~') return -1;
  return c + 256;
}

// One part (upstream or revision): alternately a run of non-digits,
// character by character, and a run of digits, as a number.
int CompareParts(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto digit_at = [](std::string_view s, std::size_t k) { return k < s.size() && IsDigit(s[k]); };
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !IsDigit(a[i])) || (j < b.size() && !IsDigit(b[j]))) {
      const int wa = Weight(a, i), wb = Weight(b, j);
      if (wa != wb) return wa - wb;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_difference = 0;
    while (digit_at(a, i) && digit_at(b, j)) {
      if (!first_difference) first_difference = a[i] - b[j];
      ++i;
      ++j;
    }
    if (digit_at(a, i)) return 1;  // the longer number, leading zeros left out
    if (digit_at(b, j)) return -1;
    if (first_difference) return first_difference;
  }
  return 0;
}

}  // namespace

std::string ImageVersionProblem(std::string_view text) {
  if (text.empty()) return "it is empty";
  if (text.size() > kLongestVersion) return "it is longer than " + std::to_string(kLongestVersion) + " characters";
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = text.substr(0, colon);
    if (epoch.empty() || epoch.find_first_not_of("0123456789") != std::string_view::npos)
      return "the epoch before the colon must be a number";
    if (epoch.substr(std::min(epoch.find_first_not_of('0'), epoch.size())).size() > 9) return "the epoch is too big";
  }
  const Parts parts = Split(text);
  if (parts.upstream.empty()) return "nothing comes between the epoch and the revision";
  if (!IsDigit(parts.upstream[0]) && !IsLetter(parts.upstream[0])) return "it must start with a letter or a digit";
  if (!AllOf(parts.upstream, ".+~-:")) return "it may hold only letters, digits and . + ~ - :";
  if (text.back() == '-') return "the revision after the last hyphen is empty";
  if (!AllOf(parts.revision, ".+~")) return "the revision after the last hyphen may hold only letters, digits and . + ~";
  return {};
}

int CompareImageVersions(std::string_view a, std::string_view b) {
  const Parts pa = Split(a), pb = Split(b);
  if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
  if (const int upstream = CompareParts(pa.upstream, pb.upstream)) return upstream;
  return CompareParts(pa.revision, pb.revision);
}

}  // namespace zelquist::journal
