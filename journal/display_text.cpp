// SPDX-License-Identifier: MIT
#include "journal/display_text.h"

#include <cstdint>
#include <cstdio>

namespace zelquist::journal {

namespace {

// The length of the valid UTF-8 sequence at text[at] and its code point;
// 0 when the bytes there are no valid sequence (overlong forms, surrogates
// and values above U+10FFFF included).
std::size_t DecodeAt(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  struct Form {
    std::uint8_t mask, value, payload;
    std::size_t length;
    char32_t minimum;
  };
  constexpr Form kForms[] = {
      {0x80, 0x00, 0x7F, 1, 0}, {0xE0, 0xC0, 0x1F, 2, 0x80}, {0xF0, 0xE0, 0x0F, 3, 0x800}, {0xF8, 0xF0, 0x07, 4, 0x10000}};
  for (const Form& form : kForms) {
    if ((lead & form.mask) != form.value) continue;
    if (at + form.length > text.size()) return 0;
    code = lead & form.payload;
    for (std::size_t i = 1; i < form.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      code = code << 6 | (byte(i) & 0x3F);
    }
    if (code < form.minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return form.length;
  }
  return 0;
}

void AppendHexByte(std::string& out, std::uint8_t b) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", b);
  out += hex;
}

bool SteersTerminal(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Characters that reorder what follows them on the screen.
bool ReordersText(char32_t code) {
  return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

template <typename KeepFn>
std::string Escape(std::string_view text, KeepFn keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeAt(text, at, code);
    if (length == 0) {
      AppendHexByte(out, static_cast<std::uint8_t>(text[at]));
      ++at;
      continue;
    }
    if (!keep(code)) {
      if (code <= 0xFF) {
        for (std::size_t i = 0; i < length; ++i) AppendHexByte(out, static_cast<std::uint8_t>(text[at + i]));
      } else {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(code));
        out += u;
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  return Escape(text, [](char32_t code) { return !SteersTerminal(code) && !ReordersText(code); });
}

std::string ValidUtf8(std::string_view text) {
  return Escape(text, [](char32_t) { return true; });
}

}  // namespace zelquist::journal
