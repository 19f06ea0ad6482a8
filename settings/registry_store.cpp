#include "settings/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelquist::settings {

namespace {

std::string Header(const std::string& path) { return "[" + path + "]"; }

bool IsHeader(const std::string& line) { return !line.empty() && line.front() == '[' && line.back() == ']'; }

bool IsPlainText(const RegValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
    if (v.data[i] < 0x20 || v.data[i] == 0x7F) return false;
  return true;
}

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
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

// A lock held across read-modify-write of one key file.
class FileLock {
 public:
  explicit FileLock(const std::string& file) : fd_(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

bool WriteWholeFile(const std::string& file, const std::string& text) {
  const std::string temp = file + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

bool MakeFolders(const std::string& folder) {
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RegValue DwordValue(std::uint32_t v) {
  return {REG_DWORD,
          {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
           static_cast<std::uint8_t>(v >> 24)}};
}

std::string StoreFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zelquist";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/zelquist";
}

std::string KeyFile(const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '\\' || c == '/') c = '.';
  return StoreFolder() + "/" + name + ".reg";
}

std::string FormatValueLine(const std::string& name, const RegValue& value) {
  std::string line = Quoted(name) + "=";
  if (IsPlainText(value)) return line + Quoted(std::string(value.data.begin(), value.data.end() - 1));
  char hex[16];
  if (value.type == REG_DWORD && value.data.size() == 4) {
    std::uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<std::uint32_t>(value.data[3]) << 24;
    std::snprintf(hex, sizeof hex, "%08x", v);
    return line + "dword:" + hex;
  }
  line += "hex(" + std::to_string(value.type) + "):";
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? ",%02x" : "%02x", value.data[i]);
    line += hex;
  }
  return line;
}

bool ParseValueLine(const std::string& line, std::string& name, RegValue& value) {
  std::size_t pos = 0;
  if (!ReadQuoted(line, pos, name) || pos >= line.size() || line[pos] != '=') return false;
  const std::string rest = line.substr(pos + 1);
  if (!rest.empty() && rest.front() == '"') {
    std::string text;
    std::size_t p = 0;
    if (!ReadQuoted(rest, p, text) || p != rest.size()) return false;
    value.type = REG_SZ;
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    return true;
  }
  if (rest.rfind("dword:", 0) == 0) {
    const std::string digits = rest.substr(6);
    if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    value = DwordValue(static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16)));
    return true;
  }
  if (rest.rfind("hex(", 0) == 0) {
    const std::size_t close = rest.find("):");
    if (close == std::string::npos || close == 4) return false;
    const std::string type = rest.substr(4, close - 4);
    if (type.find_first_not_of("0123456789") != std::string::npos || type.size() > 9) return false;
    value.type = static_cast<std::uint32_t>(std::strtoul(type.c_str(), nullptr, 10));
    return ParseHexBytes(rest.substr(close + 2), value.data);
  }
  return false;
}

std::optional<RegKey> RegKey::Open(const std::string& path) {
  const std::string file = KeyFile(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), R_OK | W_OK) != 0)
    return std::nullopt;
  return RegKey(path, file);
}

std::optional<RegKey> RegKey::Create(const std::string& path) {
  if (auto key = Open(path)) return key;
  const std::string file = KeyFile(path);
  if (::access(file.c_str(), F_OK) == 0) return std::nullopt;  // there, but not ours to use
  if (!MakeFolders(StoreFolder())) return std::nullopt;
  FileLock lock(file);
  if (::access(file.c_str(), F_OK) != 0 && !WriteWholeFile(file, Header(path) + "\n")) return std::nullopt;
  return Open(path);
}

std::optional<RegValue> RegKey::Query(const std::string& name) const {
  std::optional<RegValue> found;
  for (const std::string& line : ReadLines(file_)) {
    std::string line_name;
    RegValue value;
    // The last of repeated lines wins, as it would have been set last.
    if (ParseValueLine(line, line_name, value) && line_name == name) found = value;
  }
  return found;
}

bool RegKey::Set(const std::string& name, const RegValue& value) {
  FileLock lock(file_);
  if (::access(file_.c_str(), W_OK) != 0) return false;  // deleted meanwhile: never re-created here
  std::ostringstream out;
  out << Header(path_) << "\n";
  bool written = false;
  for (const std::string& line : ReadLines(file_)) {
    std::string line_name;
    RegValue line_value;
    if (IsHeader(line)) continue;
    if (ParseValueLine(line, line_name, line_value)) {
      if (line_name != name) {
        out << line << "\n";
      } else if (!written) {
        out << FormatValueLine(name, value) << "\n";
        written = true;
      }
    } else if (line.empty() || line[0] == ';' || line[0] == '#') {
      out << line << "\n";  // blank lines and comments stay; broken lines go
    }
  }
  if (!written) out << FormatValueLine(name, value) << "\n";
  return WriteWholeFile(file_, out.str());
}

}  // namespace zelquist::settings
