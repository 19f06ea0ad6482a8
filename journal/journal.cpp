// SPDX-License-Identifier: MIT
#include "journal/journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "journal/display_text.h"

namespace zelquist::journal {

namespace {

constexpr char kJournalFile[] = "journal.jsonl";

// Set once by a front end before any journal is read or written.
std::string& ChosenPath() {
  static std::string path;
  return path;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
  return {};
}

std::string StateFolder() {
  // Only an absolute XDG_STATE_HOME counts, as the base-directory rules say.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') return std::string(state) + "/zelquist";
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/state/zelquist";
}

// mkdir -p, new folders private to the user.
bool MakeFolders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename T>
bool Read(const nlohmann::json& object, const char* name, T& out) {
  const auto it = object.find(name);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

template <typename T>
bool ReadOptional(const nlohmann::json& object, const char* name, std::optional<T>& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!Read(object, name, value)) return false;
  out = value;
  return true;
}

}  // namespace

nlohmann::ordered_json ToJson(const JournalEntry& e) {
  nlohmann::ordered_json j;
  j["schema"] = kJournalSchema;
  j["start"] = ValidUtf8(e.start);
  j["program"] = ValidUtf8(e.program);
  j["device"] = ValidUtf8(e.device);
  if (!e.address.empty()) j["address"] = ValidUtf8(e.address);
  j["image"] = ValidUtf8(e.image);
  j["bytes"] = e.bytes ? nlohmann::ordered_json(*e.bytes) : nlohmann::ordered_json(nullptr);
  j["sha256"] = e.sha256 ? nlohmann::ordered_json(ValidUtf8(*e.sha256)) : nlohmann::ordered_json(nullptr);
  j["result"] = ValidUtf8(e.result);
  if (e.reason) j["reason"] = ValidUtf8(*e.reason);
  if (e.device_error)
    j["device_error"] = {{"code", e.device_error->code}, {"message", ValidUtf8(e.device_error->message)}};
  j["exit"] = e.exit;
  j["status"] = ValidUtf8(e.status);
  j["seconds"] = std::round(e.seconds * 1000) / 1000;
  j["retries"] = e.retries;
  if (e.back_after) j["back_after"] = std::round(*e.back_after * 1000) / 1000;
  return j;
}

std::string JsonLine(const JournalEntry& entry) {
  // All ASCII: no C1 control or reordering character reaches a terminal
  // that shows the line. Every text went through ValidUtf8; replace is only
  // a guard.
  return ToJson(entry).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<JournalEntry> FromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  JournalEntry e;
  const bool ok = Read(value, "start", e.start) && Read(value, "program", e.program) &&
                  Read(value, "device", e.device) && Read(value, "image", e.image) &&
                  ReadOptional(value, "bytes", e.bytes) && ReadOptional(value, "sha256", e.sha256) &&
                  Read(value, "result", e.result) && Read(value, "exit", e.exit) &&
                  Read(value, "status", e.status) && Read(value, "seconds", e.seconds) &&
                  Read(value, "retries", e.retries) && ReadOptional(value, "reason", e.reason) &&
                  ReadOptional(value, "back_after", e.back_after);
  if (!ok) return std::nullopt;
  // Lines written before these fields existed have none of them.
  if (const auto address = value.find("address"); address != value.end() && address->is_string())
    e.address = address->get<std::string>();
  if (const auto error = value.find("device_error"); error != value.end() && error->is_object()) {
    DeviceError device_error;
    if (Read(*error, "code", device_error.code) && Read(*error, "message", device_error.message))
      e.device_error = std::move(device_error);
  }
  return e;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string JournalPath() {
  if (!ChosenPath().empty()) return ChosenPath();
  const std::string folder = StateFolder();
  return folder.empty() ? std::string() : folder + "/" + kJournalFile;
}

void SetJournalPath(std::string path) { ChosenPath() = std::move(path); }

bool AppendJournal(const JournalEntry& entry, std::string& error) {
  const std::string path = JournalPath();
  if (path.empty()) {
    error = "no home folder and no XDG_STATE_HOME";
    return false;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!folder.empty() && !MakeFolders(folder)) {
    error = folder + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const std::string line = JsonLine(entry);
  ssize_t written;
  do written = ::write(fd, line.data(), line.size());
  while (written < 0 && errno == EINTR);
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size())) {
    // A second write could land behind another process's line: a short
    // write (a full disk) is reported, not completed.
    error = path + ": " + (written < 0 ? std::strerror(write_errno) : "short write");
    return false;
  }
  if (!closed) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<JournalEntry> ReadJournal() {
  std::vector<JournalEntry> entries;
  const std::string path = JournalPath();
  if (path.empty()) return entries;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (std::optional<JournalEntry> entry = FromJson(value)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace zelquist::journal
