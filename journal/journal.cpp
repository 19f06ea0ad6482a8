// SPDX-License-Identifier: MIT
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "journal/display_text.h"
#include "journal/image_version.h"
#include "private_files/private_files.h"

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

// Longer lines are no entry this program wrote; they are skipped unread.
constexpr std::size_t kLineLimit = 64 * 1024;

using files::Descriptor;

// Hands each line of the file to take, the last line first, in pieces of
// at most `limit` bytes kept in memory: a longer line comes as too_long,
// without its bytes. Stops when take returns false. False on a read error.
template <typename Take>
bool ReadLinesBackward(int fd, std::size_t limit, Take take) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::vector<char> chunk(limit);
  std::string line;  // the end of the line being read, as far as read
  bool too_long = false;
  for (off_t at = st.st_size; at > 0;) {
    const auto size = static_cast<std::size_t>(std::min<off_t>(at, static_cast<off_t>(chunk.size())));
    at -= static_cast<off_t>(size);
    ssize_t n;
    do n = ::pread(fd, chunk.data(), size, at);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) return false;
    std::size_t end = size;
    for (std::size_t i = size; i-- > 0;) {
      if (chunk[i] != '\n') continue;
      const std::size_t piece = end - i - 1;
      too_long = too_long || line.size() + piece > limit;
      if (!too_long) line.insert(0, chunk.data() + i + 1, piece);
      if (!take(std::string_view(line), too_long)) return true;
      line.clear();
      too_long = false;
      end = i;
    }
    too_long = too_long || line.size() + end > limit;
    if (too_long)
      line.clear();
    else
      line.insert(0, chunk.data(), end);
  }
  take(std::string_view(line), too_long);
  return true;
}

template <typename T>
bool Read(const nlohmann::json& object, const char* name, T& out) {
  const auto it = object.find(name);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    // A NUL is in no text this program writes: such a line is no entry.
    if (it->template get_ref<const std::string&>().find('\0') != std::string::npos) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number() || !std::isfinite(it->template get<double>())) return false;
  } else {
    // A whole number written as 4.0 (by a tool that writes every number as
    // a double) is still that number.
    if (it->is_number_float()) {
      const double value = it->get<double>();
      if (value != std::trunc(value) || value < static_cast<double>(std::numeric_limits<T>::min()) ||
          value >= std::ldexp(1.0, std::numeric_limits<T>::digits))
        return false;
      out = static_cast<T>(value);
      return true;
    }
    if (it->is_number_unsigned()) {
      if (it->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    } else if (!it->is_number_integer()) {
      return false;
    } else if (const auto v = it->template get<std::int64_t>();
               v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
               v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
  }
  out = it->template get<T>();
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

constexpr const char* kResults[] = {"upgraded", "failed", "cancelled", "skipped", "would_upgrade", "not_started"};
constexpr const char* kWaitBackVerdicts[] = {"back", "back_unproven", "not_back", "no_restart", "stopped"};

template <std::size_t N>
bool OneOf(const std::string& text, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* name) { return text == name; });
}

bool IsDottedAddress(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

nlohmann::ordered_json ToJson(const JournalEntry& e) {
  nlohmann::ordered_json j;
  j["schema"] = kJournalSchema;
  j["start"] = ValidUtf8(e.start);
  j["program"] = ValidUtf8(e.program);
  if (!e.operator_name.empty()) j["operator"] = ValidUtf8(e.operator_name);
  if (!e.account.empty()) j["account"] = ValidUtf8(e.account);
  j["device"] = ValidUtf8(e.device);
  if (!e.address.empty()) j["address"] = ValidUtf8(e.address);
  j["image"] = ValidUtf8(e.image);
  j["bytes"] = e.bytes ? nlohmann::ordered_json(*e.bytes) : nlohmann::ordered_json(nullptr);
  j["sha256"] = e.sha256 ? nlohmann::ordered_json(ValidUtf8(*e.sha256)) : nlohmann::ordered_json(nullptr);
  if (e.image_version) j["image_version"] = ValidUtf8(*e.image_version);
  j["result"] = ValidUtf8(e.result);
  if (e.reason) j["reason"] = ValidUtf8(*e.reason);
  if (e.device_error)
    j["device_error"] = {{"code", e.device_error->code}, {"message", ValidUtf8(e.device_error->message)}};
  j["exit"] = e.exit;
  j["status"] = ValidUtf8(e.status);
  j["seconds"] = std::round(e.seconds * 1000) / 1000;
  j["retries"] = e.retries;
  j["accepted"] = e.accepted;
  j["bytes_acked"] = e.bytes_acked;
  if (e.back_after) j["back_after"] = std::round(*e.back_after * 1000) / 1000;
  if (e.request_sent) j["request_sent"] = *e.request_sent;
  if (e.wait_back) j["wait_back"] = ValidUtf8(*e.wait_back);
  if (e.write_requests) j["write_requests"] = *e.write_requests;
  if (e.sessions) j["sessions"] = *e.sessions;
  return j;
}

std::string JsonLine(const JournalEntry& entry) {
  // All ASCII: no C1 control or reordering character reaches a terminal
  // that shows the line. Every text went through ValidUtf8; replace is only
  // a guard.
  return ToJson(entry).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<JournalEntry> FromJson(const nlohmann::json& value, std::string* why) {
  const auto no_entry = [why](std::string reason) -> std::optional<JournalEntry> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (!value.is_object()) return no_entry("no JSON object");
  if (const auto schema = value.find("schema"); schema != value.end()) {
    if (!schema->is_number_integer() || schema->get<std::int64_t>() < kOldestJournalSchema ||
        schema->get<std::int64_t>() > kJournalSchema)
      return no_entry("\"schema\" is not " + std::to_string(kOldestJournalSchema) + " to " +
                      std::to_string(kJournalSchema));
  }
  JournalEntry e;
  std::optional<std::int64_t> bytes_acked;
  std::optional<bool> accepted;
  std::optional<std::string> address;
  std::optional<std::string> operator_name, account;
  std::optional<nlohmann::json> device_error;
  // Each field read whole, or the line is none: a field that is wrong never
  // silently falls back to a default that would tell another story.
  const std::pair<const char*, bool> fields[] = {
      {"start", Read(value, "start", e.start)},
      {"program", Read(value, "program", e.program)},
      {"operator", ReadOptional(value, "operator", operator_name)},
      {"account", ReadOptional(value, "account", account)},
      {"device", Read(value, "device", e.device)},
      {"address", ReadOptional(value, "address", address) && (!address || IsDottedAddress(*address))},
      {"image", Read(value, "image", e.image)},
      {"bytes", ReadOptional(value, "bytes", e.bytes) && e.bytes.value_or(0) >= 0},
      {"sha256", ReadOptional(value, "sha256", e.sha256)},
      {"image_version", ReadOptional(value, "image_version", e.image_version) &&
                            (!e.image_version || IsImageVersion(*e.image_version))},
      {"result", Read(value, "result", e.result) && OneOf(e.result, kResults)},
      {"reason", ReadOptional(value, "reason", e.reason)},
      {"exit", Read(value, "exit", e.exit) && e.exit >= 0 && e.exit <= 255},
      {"status", Read(value, "status", e.status)},
      {"seconds", Read(value, "seconds", e.seconds) && e.seconds >= 0},
      {"retries", Read(value, "retries", e.retries) && e.retries >= 0},
      {"accepted", ReadOptional(value, "accepted", accepted)},
      {"bytes_acked", ReadOptional(value, "bytes_acked", bytes_acked) && bytes_acked.value_or(0) >= 0},
      {"back_after", ReadOptional(value, "back_after", e.back_after) && e.back_after.value_or(0) >= 0},
      {"request_sent", ReadOptional(value, "request_sent", e.request_sent)},
      {"wait_back", ReadOptional(value, "wait_back", e.wait_back) &&
                        (!e.wait_back || OneOf(*e.wait_back, kWaitBackVerdicts))},
      {"write_requests", ReadOptional(value, "write_requests", e.write_requests) && e.write_requests.value_or(0) >= 0},
      {"sessions", ReadOptional(value, "sessions", e.sessions) && e.sessions.value_or(0) >= 0},
  };
  for (const auto& [name, ok] : fields)
    if (!ok) return no_entry(std::string("\"") + name + "\" is missing or not what it must be");
  // Lines written before these fields existed have none of them.
  e.address = address.value_or("");
  // Never this process's operator: a line that does not say has none.
  e.operator_name = operator_name.value_or("");
  e.account = account.value_or("");
  e.accepted = accepted.value_or(false);
  e.bytes_acked = bytes_acked.value_or(0);
  if (const auto error = value.find("device_error"); error != value.end() && !error->is_null()) {
    DeviceError device_error;
    if (!error->is_object() || !Read(*error, "code", device_error.code) || device_error.code < 0 ||
        device_error.code > 65535 || !Read(*error, "message", device_error.message))
      return no_entry("\"device_error\" is not what it must be");
    e.device_error = std::move(device_error);
  }
  return e;
}

std::string EntryAddress(const JournalEntry& e) {
  if (!e.address.empty()) return e.address;
  return IsDottedAddress(e.device) ? e.device : std::string();
}

bool ReachedTheNetwork(const JournalEntry& e) {
  if (e.request_sent) return *e.request_sent;
  // Outcomes that end before the first datagram; anything else may have
  // reached the device (a stop while the request was out, say).
  constexpr const char* kNeverSent[] = {"local_file", "digest_mismatch", "invalid_address", "name_lookup",
                                        "skipped",    "failure_budget",  "usage"};
  if (e.result == "skipped" || e.result == "would_upgrade" || e.result == "not_started") return false;
  return !(e.reason && OneOf(*e.reason, kNeverSent));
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

namespace {

// The journal's folder and its name in it: the folder must be private to
// the user whichever journal was chosen.
struct Location {
  std::string folder;
  std::string name;
};

Location JournalLocation(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// In a team's folder the journal is a file of the folder's group that the
// group may read and write, and nobody else: mode 0660 at most.
constexpr mode_t kTeamJournalMode = 0660;

bool FitsTeam(int fd, gid_t group) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_gid == group && (st.st_mode & 07777 & ~kTeamJournalMode) == 0;
}

std::string TeamFileProblem(const std::string& path) {
  return path + ": in a shared folder the journal must belong to the folder's group, mode 0660 at most";
}

// The journal opened in its folder for appending. In a team's folder a new
// journal is made 0660 (whatever the umask), so every member can add to it.
int OpenForAppend(int dir, const std::string& name, const std::optional<gid_t>& team_group) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW;
  if (!team_group) return files::OpenRegularFileAt(dir, name, kFlags | O_CREAT, 0600);
  int fd = files::OpenRegularFileAt(dir, name, kFlags | O_CREAT | O_EXCL, kTeamJournalMode);
  if (fd >= 0) {
    ::fchmod(fd, kTeamJournalMode);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return files::OpenRegularFileAt(dir, name, kFlags);
}

}  // namespace

bool AppendJournal(const JournalEntry& entry, std::string& error) {
  const std::string path = JournalPath();
  if (path.empty()) {
    error = "no home folder and no XDG_STATE_HOME";
    return false;
  }
  const Location where = JournalLocation(path);
  std::optional<gid_t> team_group;
  const Descriptor dir(files::OpenPrivateOrTeamFolder(where.folder, /*create=*/true, team_group));
  if (dir.get() < 0) {
    error = where.folder + ": " + files::OpenErrorText(errno);
    return false;
  }
  const Descriptor file(OpenForAppend(dir.get(), where.name, team_group));
  if (file.get() < 0) {
    error = path + ": " + files::OpenErrorText(errno);
    return false;
  }
  if (team_group && !FitsTeam(file.get(), *team_group)) {
    error = TeamFileProblem(path);
    return false;
  }
  // Appenders take turns: a line that must be taken back is never one
  // another process appended after it.
  while (::flock(file.get(), LOCK_EX) != 0)
    if (errno != EINTR) break;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // A line cut short before (a crash, an older program) is ended first, so
  // this one is never glued to it (the descriptor reads for this check).
  std::string line = JsonLine(entry);
  char last = '\n';
  if (st.st_size > 0 && ::pread(file.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  ssize_t written;
  do written = ::write(file.get(), line.data(), line.size());
  while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) {
    // A full disk: half a line would spoil the next one, so the part that
    // was written is taken back.
    const int write_errno = written < 0 ? errno : ENOSPC;
    if (written > 0 && ::ftruncate(file.get(), st.st_size) != 0) {
      error = path + ": " + std::strerror(write_errno) + "; a partial line remains";
      return false;
    }
    error = path + ": " + std::strerror(write_errno);
    return false;
  }
  return true;
}

JournalRead ReadJournal(std::size_t newest, const EntryFilter& keep) {
  JournalRead read;
  const std::string path = JournalPath();
  if (path.empty() || newest == 0) return read;
  const Location where = JournalLocation(path);
  std::optional<gid_t> team_group;
  const Descriptor dir(files::OpenPrivateOrTeamFolder(where.folder, /*create=*/false, team_group));
  if (dir.get() < 0) {
    if (errno != ENOENT) read.problem = where.folder + ": " + files::OpenErrorText(errno);
    read.missing = errno == ENOENT;
    return read;
  }
  const Descriptor file(files::OpenRegularFileAt(dir.get(), where.name, O_RDONLY | O_NOFOLLOW));
  if (file.get() < 0) {
    if (errno != ENOENT) read.problem = path + ": " + files::OpenErrorText(errno);
    read.missing = errno == ENOENT;
    return read;
  }
  if (team_group && !FitsTeam(file.get(), *team_group)) {
    read.problem = TeamFileProblem(path);
    return read;
  }
  read = ReadJournalFrom(file.get(), newest, keep);
  if (!read.problem.empty()) read.problem = path + ": " + read.problem;
  return read;
}

JournalRead ReadJournalFrom(int fd, std::size_t newest, const EntryFilter& keep) {
  JournalRead read;
  if (newest == 0) return read;
  std::vector<JournalEntry> newest_first;
  std::size_t from_end = 0;  // lines taken so far, the last one first
  bool tail = true;          // the piece after the last newline
  bool stopped = false;
  const bool complete = ReadLinesBackward(fd, kLineLimit, [&](std::string_view line, bool too_long) {
    const bool is_tail = std::exchange(tail, false);
    const bool unterminated = is_tail && (too_long || !line.empty());
    if (!is_tail || unterminated) ++from_end;
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (blank && !too_long) return true;  // the end of the file, or a blank line
    std::optional<JournalEntry> entry;
    UnreadableLine bad;
    bad.line = from_end;
    if (too_long) {
      bad.why = "longer than " + std::to_string(kLineLimit / 1024) + " KiB";
    } else {
      // A stray byte that is no UTF-8 would make the whole line unreadable:
      // it is read as the text \xNN instead.
      const nlohmann::json value = nlohmann::json::parse(ValidUtf8InJson(line), nullptr, /*allow_exceptions=*/false);
      entry = FromJson(value, &bad.why);
      if (value.is_discarded()) bad.why = unterminated ? "cut short (the last line has no newline)" : "no JSON";
      if (!entry && value.is_object()) {
        if (const auto it = value.find("device"); it != value.end() && it->is_string()) bad.device = it->get<std::string>();
        if (const auto it = value.find("address"); it != value.end() && it->is_string())
          bad.address = it->get<std::string>();
      }
    }
    if (!entry) {
      ++read.unreadable;
      read.unreadable_lines.push_back(std::move(bad));
      return true;
    }
    if (keep && !keep(*entry)) return true;
    newest_first.push_back(std::move(*entry));
    stopped = newest_first.size() >= newest;
    return !stopped;
  });
  if (!complete) read.problem = "read error";
  // Numbered from the start once every line was seen.
  for (UnreadableLine& bad : read.unreadable_lines) bad.line = stopped ? 0 : from_end - bad.line + 1;
  std::reverse(read.unreadable_lines.begin(), read.unreadable_lines.end());
  read.entries.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
  return read;
}

}  // namespace zelquist::journal
