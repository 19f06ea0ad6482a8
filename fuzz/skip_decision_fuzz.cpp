// SPDX-License-Identifier: MIT
// libFuzzer target: any bytes as an upgrade journal, read as --skip-upgraded
// reads it and handed to the skip decision for two devices. The invariant:
// a device is skipped only when the newest entry at its address that
// reached the network is a whole, readable upgrade with this digest, and no
// unreadable line could be about it. Checked against a reading of our own,
// front to back, line by line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "cli/rollout/skip_decision.h"

namespace {

using zelquist::journal::JournalEntry;

constexpr char kDigest[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kAddresses[] = {"127.0.0.1", "127.0.0.2"};
constexpr std::size_t kLineLimit = 64 * 1024;

// What a plain front-to-back reading says: skip or not.
bool ExpectedSkip(std::string_view journal, const std::string& address) {
  std::optional<JournalEntry> newest;
  for (std::size_t at = 0; at < journal.size();) {
    const std::size_t end = std::min(journal.find('\n', at), journal.size());
    const std::string_view line = journal.substr(at, end - at);
    at = end + 1;
    const bool too_long = line.size() > kLineLimit;
    if (!too_long && line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (too_long) return false;  // tied to nothing: could be any device's newest
    const nlohmann::json value =
        nlohmann::json::parse(zelquist::journal::ValidUtf8InJson(line), nullptr, /*allow_exceptions=*/false);
    std::optional<JournalEntry> entry = zelquist::journal::FromJson(value);
    if (!entry) {
      const auto text = [&value](const char* key) {
        const auto it = value.is_object() ? value.find(key) : value.end();
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string device = text("device"), named = text("address");
      if ((device.empty() && named.empty()) || device == address || named == address) return false;
      continue;
    }
    if (zelquist::journal::EntryAddress(*entry) == address && zelquist::journal::ReachedTheNetwork(*entry))
      newest = std::move(entry);
  }
  return newest && newest->result == "upgraded" && newest->sha256 == kDigest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("journal", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const zelquist::journal::JournalRead read = zelquist::journal::ReadJournalFrom(fd);
  ::close(fd);
  if (!read.problem.empty()) std::abort();
  const std::string_view journal(reinterpret_cast<const char*>(data), size);
  for (const char* address : kAddresses) {
    const zelquist::cli::ResolvedDevice device{address, address, {}, nullptr};
    const bool skipped = !zelquist::cli::UnreadableLineAbout(read, {&device, 1}) &&
                         zelquist::cli::AlreadyUpgraded(read.entries, address, kDigest);
    // Skipped only when a whole, readable newest reaching entry at its
    // address is an upgrade with this digest; and then always.
    if (skipped != ExpectedSkip(journal, address)) std::abort();
  }
  return 0;
}
