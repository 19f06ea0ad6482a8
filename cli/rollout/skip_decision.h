// SPDX-License-Identifier: MIT
// What the journal says of a device before a run sends to it. A device is
// its address: an entry is about the address that received (or was meant to
// receive) the bytes, whatever name it was given by. Only attempts that
// reached the network tell what the device runs; a local failure, a skip,
// a dry run or a device never started says nothing about it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "cli/device_name.h"

namespace zelquist::cli {

// The newest entry about address whose attempt reached the network (a write
// request was sent); nullptr when there is none.
const journal::JournalEntry* NewestReachingEntry(const std::vector<journal::JournalEntry>& journal,
                                                 const std::string& address);

// Whether that entry is an upgrade with the image of this SHA-256.
bool AlreadyUpgraded(const std::vector<journal::JournalEntry>& journal, const std::string& address,
                     const std::string& sha256);

// The first unreadable line that may be about one of these devices (by its
// name or address), or that cannot be tied to any device: it could hide a
// newer attempt than every entry that was read. nullptr when there is none.
const journal::UnreadableLine* UnreadableLineAbout(const journal::JournalRead& read,
                                                   std::span<const ResolvedDevice> devices);

}  // namespace zelquist::cli
