// A small registry of our own: one text file per key, readable and editable
// by hand, with typed values.
//
//   [HKEY_LOCAL_MACHINE\Software\Orvanta\zelquist]
//   "TARGET_IP"="10.0.0.1"
//   "REPEAT_TIMES"=dword:00000003
//   "ODD"=hex(3):01,02,ff
//
// A text value stands in quotes (\" and \\ escaped) and is stored with its
// terminating NUL; bytes that are no plain text are written in the hex form
// with their type number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelquist::settings {

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

struct RegValue {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

// A REG_DWORD value: 4 bytes, little-endian.
RegValue DwordValue(std::uint32_t number);

// The folder that holds the key files: $XDG_CONFIG_HOME/zelquist, or
// ~/.config/zelquist.
std::string StoreFolder();

// An open key: its file and the path it names.
class RegKey {
 public:
  // Opens an existing key for reading and writing; nothing when the key is
  // missing or either kind of access is refused.
  static std::optional<RegKey> Open(const std::string& path);
  // Opens the key, creating it (empty) when missing.
  static std::optional<RegKey> Create(const std::string& path);

  std::optional<RegValue> Query(const std::string& name) const;
  // Replaces one value and keeps every other value and line of the key.
  // The file is replaced whole (written aside, flushed, renamed), under a
  // lock, so readers never see half a file and concurrent savers lose
  // nothing. Returns false when nothing could be written.
  bool Set(const std::string& name, const RegValue& value);

 private:
  RegKey(std::string path, std::string file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  std::string file_;
};

// The file of a key path ("HKEY_LOCAL_MACHINE\\Software\\X" ->
// <folder>/HKEY_LOCAL_MACHINE.Software.X.reg).
std::string KeyFile(const std::string& path);

// Text form of one value line, and its parse; exposed for tests.
std::string FormatValueLine(const std::string& name, const RegValue& value);
bool ParseValueLine(const std::string& line, std::string& name, RegValue& value);

}  // namespace zelquist::settings
