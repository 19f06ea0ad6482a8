// SPDX-License-Identifier: MIT
// Prints, one a line in hex, every code point that the escaping for
// terminals writes as \uXXXX or \UXXXXXXXX although it neither steers the
// terminal nor is broken: the characters it takes for invisible or
// reordering. tests/hidden-characters-test.py checks them against the
// Unicode data.
#include <cstdio>
#include <string>

#include "journal/display_text.h"

namespace {

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

}  // namespace

int main() {
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no characters
    const std::string text = Utf8(c);
    const std::string shown = zelquist::journal::EscapeForTerminal(text);
    if (shown != text && (shown.rfind("\\u", 0) == 0 || shown.rfind("\\U", 0) == 0))
      std::printf("%X\n", static_cast<unsigned>(c));
  }
  return 0;
}
