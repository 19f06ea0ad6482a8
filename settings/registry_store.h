// SPDX-License-Identifier: MIT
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
// with their type number. A count may be written short ("dword:5"). Lines
// that are none of these (comments, typos, a line cut off) are kept as they
// are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelquist::settings {

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_DWORD = 4;

struct RegValue {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

// A REG_DWORD value: 4 bytes, little-endian.
RegValue DwordValue(std::uint32_t number);

// One value to set: its name and its type and bytes.
struct NamedValue {
  std::string name;
  RegValue value;
};

// An open key: its file and the path it names. Value names match without
// regard to case, as the registry's do.
class RegKey {
 public:
  // Opens an existing key for reading and writing; nothing when the key is
  // missing, either kind of access is refused, or the store folder is not
  // safe (see StoreDir).
  static std::optional<RegKey> Open(const std::string& path);
  // Opens the key, creating it (empty) when missing.
  static std::optional<RegKey> Create(const std::string& path);

  // Every value the key file holds, read in one go, in file order.
  std::vector<NamedValue> Values() const;
  std::optional<RegValue> Query(const std::string& name) const;
  // Replaces the named values (names distinct) and keeps every other line
  // of the key, including lines it cannot read, verbatim. All are written
  // in one replace of the file under one lock, so readers and a crash see
  // all of them or none. The lock is waited for at most about a second.
  // Returns false when nothing was written.
  bool SetValues(const std::vector<NamedValue>& values);

 private:
  RegKey(std::string path, std::string folder, std::string name)
      : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)) {}
  std::string path_;
  std::string folder_;  // the store folder, opened and checked anew by each call
  std::string name_;    // the key file's name in it
};

// The value of that name (any case) among values read in one go; the last
// of repeated lines wins, as it would have been set last.
std::optional<RegValue> FindValue(const std::vector<NamedValue>& values, const std::string& name);

// The file of a key path ("HKEY_LOCAL_MACHINE\\Software\\X" ->
// <folder>/HKEY_LOCAL_MACHINE.Software.X.reg); empty when there is no store
// folder. Saves lock "<file>.lock" beside it.
std::string KeyFile(const std::string& path);

// Text form of one value line, and its parse; exposed for tests.
std::string FormatValueLine(const std::string& name, const RegValue& value);
bool ParseValueLine(const std::string& line, std::string& name, RegValue& value);

}  // namespace zelquist::settings
