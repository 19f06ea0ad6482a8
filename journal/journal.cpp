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
#include <limits>

#include "journal/display_text.h"

namespace zelquist::journal {

namespace {

constexpr char kJournalFile[] = "journal.jsonl";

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
    // A whole number written as 4.0 (by a tool that writes every number as
    // a double) is still that number.
    if (it->is_number_float()) {
      const double value = it->get<double>();
      if (value != std::trunc(value) || value < static_cast<double>(std::numeric_limits<T>::min()) ||
          value > static_cast<double>(std::numeric_limits<T>::max()))
        return false;
      out = static_cast<T>(value);
      return true;
    }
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
  j["start"] = ValidUtf8(e.start);
  j["program"] = ValidUtf8(e.program);
  j["device"] = ValidUtf8(e.device);
  j["image"] = ValidUtf8(e.image);
  j["bytes"] = e.bytes ? nlohmann::ordered_json(*e.bytes) : nlohmann::ordered_json(nullptr);
  j["sha256"] = e.sha256 ? nlohmann::ordered_json(ValidUtf8(*e.sha256)) : nlohmann::ordered_json(nullptr);
  j["result"] = ValidUtf8(e.result);
  j["exit"] = e.exit;
  j["status"] = ValidUtf8(e.status);
  j["seconds"] = std::round(e.seconds * 1000) / 1000;
  j["retries"] = e.retries;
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
                  Read(value, "retries", e.retries);
  if (!ok) return std::nullopt;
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
  const std::string folder = StateFolder();
  return folder.empty() ? std::string() : folder + "/" + kJournalFile;
}

bool AppendJournal(const JournalEntry& entry, std::string& error) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    error = "no home folder and no XDG_STATE_HOME";
    return false;
  }
  if (!MakeFolders(folder)) {
    error = folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = folder + "/" + kJournalFile;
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

std::vector<JournalEntry> ReadJournal(std::size_t* unreadable) {
  std::vector<JournalEntry> entries;
  if (unreadable) *unreadable = 0;
  const std::string path = JournalPath();
  if (path.empty()) return entries;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // A stray byte that is no UTF-8 would make the whole line unreadable:
    // it is read as the text \xNN instead.
    const nlohmann::json value = nlohmann::json::parse(ValidUtf8InJson(line), nullptr, /*allow_exceptions=*/false);
    if (std::optional<JournalEntry> entry = FromJson(value))
      entries.push_back(std::move(*entry));
    else if (unreadable && line.find_first_not_of(" \t\r") != std::string::npos)
      ++*unreadable;
  }
  return entries;
}

}  // namespace zelquist::journal
