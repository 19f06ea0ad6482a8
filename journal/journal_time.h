// SPDX-License-Identifier: MIT
// Times as a user gives them to --history --since, turned into the
// journal's own UTC form ("2024-05-01T10:00:00Z"), which compares as text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelquist::journal {

// What --since takes, for its help and its error message.
inline constexpr char kSinceForms[] =
    "a UTC date as YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, or today, yesterday or N days ago";

// The UTC time text stands for, seen at now: a UTC date with a time of day
// or without (midnight); today and yesterday: that day's local midnight;
// N days ago (or N day ago): N times 24 hours before now, as date(1) and
// journalctl count. Nothing when text is none of these.
std::optional<std::string> SinceTime(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace zelquist::journal
