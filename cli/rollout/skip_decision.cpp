// SPDX-License-Identifier: MIT
#include "cli/rollout/skip_decision.h"

#include <algorithm>

namespace zelquist::cli {

const journal::JournalEntry* NewestReachingEntry(const std::vector<journal::JournalEntry>& journal,
                                                 const std::string& address) {
  // Scans from the newest end, so the last matching entry wins.
  for (auto e = journal.rbegin(); e != journal.rend(); ++e)
    if (journal::EntryAddress(*e) == address && journal::ReachedTheNetwork(*e)) return &*e;
  return nullptr;
}

bool AlreadyUpgraded(const std::vector<journal::JournalEntry>& journal, const std::string& address,
                     const std::string& sha256) {
  const journal::JournalEntry* newest = NewestReachingEntry(journal, address);
  // A later attempt that reached the network, whatever its result or digest, hides an earlier
  // upgrade with this digest.
  return newest && newest->result == "upgraded" && newest->sha256 == sha256;
}

const journal::UnreadableLine* UnreadableLineAbout(const journal::JournalRead& read,
                                                   std::span<const ResolvedDevice> devices) {
  for (const journal::UnreadableLine& bad : read.unreadable_lines) {
    // A line that names neither a device nor an address may be about any of them, so it is
    // returned at once.
    if (bad.device.empty() && bad.address.empty()) return &bad;
    const bool about = std::any_of(devices.begin(), devices.end(), [&](const ResolvedDevice& d) {
      // The line's address is matched against the resolved address, and its device name against
      // either the address or the name as given.
      return bad.address == d.address || bad.device == d.address || bad.device == d.given;
    });
    if (about) return &bad;
  }
  return nullptr;
}

}  // namespace zelquist::cli
