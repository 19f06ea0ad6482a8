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

void AppendHexByte(std::string& out, std::uint8_t b, const char* prefix = "\\") {
  char hex[5];
  std::snprintf(hex, sizeof hex, "x%02x", b);
  out += prefix;
  out += hex;
}

bool SteersTerminal(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Characters that draw nothing of their own but change what is around
// them: the format characters (Unicode category Cf: bidirectional marks,
// embeddings, overrides and isolates, the Arabic letter mark, zero-width
// spaces and joiners, the byte order mark, invisible operators, tags) and
// the line and paragraph separators, which break a line or a table cell.
// Unicode 15.
bool HidesOrReorders(char32_t code) {
  struct Range {
    char32_t first, last;
  };
  constexpr Range kInvisible[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& range : kInvisible)
    if (code >= range.first && code <= range.last) return true;
  return false;
}

template <typename KeepFn>
std::string Escape(std::string_view text, KeepFn keep, const char* broken_prefix = "\\") {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeAt(text, at, code);
    if (length == 0) {
      AppendHexByte(out, static_cast<std::uint8_t>(text[at]), broken_prefix);
      ++at;
      continue;
    }
    if (!keep(code)) {
      if (SteersTerminal(code)) {
        for (std::size_t i = 0; i < length; ++i) AppendHexByte(out, static_cast<std::uint8_t>(text[at + i]));
      } else {
        // Beyond U+FFFF the eight-digit form, so the digits after it are
        // never taken for part of the number.
        char u[12];
        std::snprintf(u, sizeof u, code > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(code));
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
  return Escape(text, [](char32_t code) { return !SteersTerminal(code) && !HidesOrReorders(code); });
}

std::string ValidUtf8(std::string_view text) {
  return Escape(text, [](char32_t) { return true; });
}

std::string ValidUtf8InJson(std::string_view json_text) {
  return Escape(json_text, [](char32_t) { return true; }, "\\\\");
}

}  // namespace zelquist::journal
