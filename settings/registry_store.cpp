// SPDX-License-Identifier: MIT
#include "settings/registry_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "settings/store_folder.h"

namespace zelquist::settings {

namespace {

// How long a save or a create waits for another saver's lock.
constexpr std::chrono::milliseconds kLockWait{1000};

std::string Header(const std::string& path) { return "[" + path + "]"; }

// Maps a key path to its file name by turning each '\' and '/' into '.', e.g.
// "HKEY_LOCAL_MACHINE\Software\X" becomes "HKEY_LOCAL_MACHINE.Software.X.reg".
std::string FileName(const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '\\' || c == '/') c = '.';
  return name + ".reg";
}

// ASCII letters match either case; every other byte only itself.
bool SameName(const std::string& a, const std::string& b) {
  // Only a-z are folded, so bytes from 0x80 up match only themselves; the four-iterator std::equal
  // also makes names of different lengths unequal.
  const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](unsigned char x, unsigned char y) { return upper(x) == upper(y); });
}

// A REG_SZ value is written in quotes only when it ends in one NUL and has no control byte or DEL
// before it. An embedded NUL, or empty data, makes it go to the hex form instead.
bool IsPlainText(const RegValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
    if (v.data[i] < 0x20 || v.data[i] == 0x7F) return false;
  return true;
}

// The lines of a key file, without their line ends (LF or CR LF).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line with no line end is still returned, and a final line end adds no empty line.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Reads a quoted, escaped string starting at s[pos] == '"'; pos ends past it.
bool ReadQuoted(const std::string& s, std::size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos >= s.size()) return false;
      c = s[pos];
    }
    out.push_back(c);
  }
  return false;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads comma-separated bytes of one or two hex digits, e.g. "01,2,ff" gives {1, 2, 255}; an empty
// string gives no bytes. The isxdigit check stops strtoul from accepting leading spaces or a sign.
bool ParseHexBytes(const std::string& s, std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < s.size()) {
    char* end = nullptr;
    if (!std::isxdigit(static_cast<unsigned char>(s[pos]))) return false;
    unsigned long b = std::strtoul(s.c_str() + pos, &end, 16);
    std::size_t used = static_cast<std::size_t>(end - (s.c_str() + pos));
    if (used == 0 || used > 2 || b > 0xFF) return false;
    out.push_back(static_cast<std::uint8_t>(b));
    pos += used;
    if (pos < s.size()) {
      if (s[pos] != ',') return false;
      ++pos;
    }
  }
  return true;
}

}  // namespace

// Little-endian: 0x01020304 is stored as 04 03 02 01.
RegValue DwordValue(std::uint32_t v) {
  return {REG_DWORD,
          {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
           static_cast<std::uint8_t>(v >> 24)}};
}

std::string KeyFile(const std::string& path) {
  const std::string folder = StoreFolder();
  return folder.empty() ? std::string() : folder + "/" + FileName(path);
}

std::string FormatValueLine(const std::string& name, const RegValue& value) {
  std::string line = Quoted(name) + "=";
  // The text form drops the terminating NUL; ParseValueLine appends it again.
  if (IsPlainText(value)) return line + Quoted(std::string(value.data.begin(), value.data.end() - 1));
  char hex[16];
  // Only a REG_DWORD of exactly 4 bytes gets the dword form; any other size goes through hex(4).
  if (value.type == REG_DWORD && value.data.size() == 4) {
    // data[3] is widened before the shift by 24 so the promoted int cannot overflow.
    std::uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<std::uint32_t>(value.data[3]) << 24;
    std::snprintf(hex, sizeof hex, "%08x", v);
    return line + "dword:" + hex;
  }
  // For example, type 3 with bytes 1, 2, 255 gives "hex(3):01,02,ff".
  line += "hex(" + std::to_string(value.type) + "):";
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? ",%02x" : "%02x", value.data[i]);
    line += hex;
  }
  return line;
}

bool ParseValueLine(const std::string& line, std::string& name, RegValue& value) {
  std::size_t pos = 0;
  // The quoted name must be followed directly by '=', with no spaces between.
  if (!ReadQuoted(line, pos, name) || pos >= line.size() || line[pos] != '=') return false;
  const std::string rest = line.substr(pos + 1);
  if (!rest.empty() && rest.front() == '"') {
    std::string text;
    std::size_t p = 0;
    // Nothing may follow the closing quote.
    if (!ReadQuoted(rest, p, text) || p != rest.size()) return false;
    value.type = REG_SZ;
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    return true;
  }
  if (rest.rfind("dword:", 0) == 0) {
    const std::string digits = rest.substr(6);
    // At most 8 digits, so "dword:5" reads as 5 and the number always fits 32 bits.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    value = DwordValue(static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16)));
    return true;
  }
  if (rest.rfind("hex(", 0) == 0) {
    const std::size_t close = rest.find("):");
    // close == 4 means an empty type, as in "hex():".
    if (close == std::string::npos || close == 4) return false;
    const std::string type = rest.substr(4, close - 4);
    // Nine decimal digits at most keeps the type below 2^32.
    if (type.find_first_not_of("0123456789") != std::string::npos || type.size() > 9) return false;
    value.type = static_cast<std::uint32_t>(std::strtoul(type.c_str(), nullptr, 10));
    return ParseHexBytes(rest.substr(close + 2), value.data);
  }
  return false;
}

// The key keeps only the folder and file names; every later call opens and checks the folder
// again.
std::optional<RegKey> RegKey::Open(const std::string& path) {
  const std::string folder = StoreFolder();
  std::optional<StoreDir> dir = StoreDir::Open(folder, false);
  if (!dir || !dir->IsReadWrite(FileName(path))) return std::nullopt;
  return RegKey(path, folder, FileName(path));
}

// An existing file that Open refused is left alone. The second Exists check under the lock covers
// another creator that wrote the file after the first check. The key is then reopened so it passes
// the same checks as Open.
std::optional<RegKey> RegKey::Create(const std::string& path) {
  if (auto key = Open(path)) return key;
  const std::string name = FileName(path);
  std::optional<StoreDir> dir = StoreDir::Open(StoreFolder(), true);
  if (!dir || dir->Exists(name)) return std::nullopt;  // there, but not ours to use
  FileLock lock(*dir, name, kLockWait);
  if (!lock.held()) return std::nullopt;
  if (!dir->Exists(name) && !dir->Replace(name, Header(path) + "\n")) return std::nullopt;
  return Open(path);
}

// A missing folder or file reads the same as an empty key. The header and comment lines do not
// parse and are skipped.
std::vector<NamedValue> RegKey::Values() const {
  std::optional<StoreDir> dir = StoreDir::Open(folder_, false);
  std::optional<std::string> text = dir ? dir->Read(name_) : std::nullopt;
  std::vector<NamedValue> values;
  if (!text) return values;
  for (const std::string& line : SplitLines(*text)) {
    NamedValue v;
    if (ParseValueLine(line, v.name, v.value)) values.push_back(std::move(v));
  }
  return values;
}

// The loop does not stop at the first match, so the last matching line wins.
std::optional<RegValue> FindValue(const std::vector<NamedValue>& values, const std::string& name) {
  std::optional<RegValue> found;
  for (const NamedValue& v : values)
    if (SameName(v.name, name)) found = v.value;
  return found;
}

// Each call reads the file again; use Values and FindValue to read several names from one state of
// the file.
std::optional<RegValue> RegKey::Query(const std::string& name) const { return FindValue(Values(), name); }

bool RegKey::SetValues(const std::vector<NamedValue>& values) {
  std::optional<StoreDir> dir = StoreDir::Open(folder_, false);
  if (!dir) return false;
  // The read, merge and replace all happen under one lock, so two savers cannot drop each other's
  // values.
  FileLock lock(*dir, name_, kLockWait);
  // Deleted meanwhile: never re-created here.
  if (!lock.held() || !dir->IsReadWrite(name_)) return false;
  std::optional<std::string> old_text = dir->Read(name_);
  if (!old_text) return false;

  std::ostringstream out;
  out << Header(path_) << "\n";
  // The first line matching values[i] is rewritten, using the name as given in values, and later
  // repeats of it are dropped. For example, old lines "A"="x", a comment and "a"="y", set with
  // {"A","z"}, become "A"="z" and the comment.
  std::vector<bool> written(values.size(), false);
  for (const std::string& line : SplitLines(*old_text)) {
    // Header lines anywhere in the file are dropped, since one is always written first.
    if (line == Header(path_)) continue;  // written first, once
    std::string line_name;
    RegValue line_value;
    auto set = values.end();
    if (ParseValueLine(line, line_name, line_value))
      set = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) { return SameName(v.name, line_name); });
    if (set == values.end()) {
      out << line << "\n";  // other values, comments and lines we cannot read stay as they are
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(set - values.begin());
    if (!written[i]) out << FormatValueLine(set->name, set->value) << "\n";  // repeats of it go
    written[i] = true;
  }
  // Names not found in the file are appended in the order given.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!written[i]) out << FormatValueLine(values[i].name, values[i].value) << "\n";
  // The lock is released only when it goes out of scope, after the replace.
  return dir->Replace(name_, out.str());
}

}  // namespace zelquist::settings
