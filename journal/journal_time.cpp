// SPDX-License-Identifier: MIT
#include "journal/journal_time.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>
#include <sstream>

#include "journal/journal.h"

namespace zelquist::journal {

namespace {

// A UTC date, with a time of day or without, as the journal writes it (the
// Z may be left out, a space may stand for the T).
std::optional<std::string> UtcDate(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::replace(text.begin(), text.end(), ' ', 'T');
  static constexpr const char* kForms[] = {"dddd-dd-dd", "dddd-dd-ddTdd:dd", "dddd-dd-ddTdd:dd:dd"};
  const bool fits = std::any_of(std::begin(kForms), std::end(kForms), [&](std::string_view form) {
    if (form.size() != text.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
      if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : form[i] != text[i]) return false;
    return true;
  });
  if (!fits) return std::nullopt;
  const int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (text.size() > 10 && (std::stoi(text.substr(11, 2)) > 23 || std::stoi(text.substr(14, 2)) > 59)) return std::nullopt;
  if (text.size() > 16 && std::stoi(text.substr(17, 2)) > 60) return std::nullopt;
  if (text.size() == 10) text += "T00:00";
  if (text.size() == 16) text += ":00";
  return text + "Z";
}

// The local midnight that began the day `days_back` days before now's
// (a day of 23 or 25 hours where the clock changes).
std::string LocalMidnight(std::chrono::system_clock::time_point now, int days_back) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  ::tzset();  // the zone of now, even where TZ changed since the last look
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_mday -= days_back;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;  // whichever is in force at that midnight
  return UtcTimestamp(std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

// A century: further back than any journal reaches.
constexpr long kMostDaysAgo = 36500;

// "N days ago" or "N day ago", the words apart by blanks: N, or nothing.
std::optional<long> DaysAgo(const std::string& text) {
  std::istringstream words(text);
  std::string count, unit, ago, more;
  if (!(words >> count >> unit >> ago) || (words >> more)) return std::nullopt;
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if ((unit != "day" && unit != "days") || ago != "ago") return std::nullopt;
  const long days = std::stol(count);
  return days <= kMostDaysAgo ? std::optional<long>(days) : std::nullopt;
}

}  // namespace

std::optional<std::string> SinceTime(std::string_view given, std::chrono::system_clock::time_point now) {
  std::string lower(given);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The named days, as many back from today's.
  static constexpr struct {
    const char* name;
    int days_back;
  } kNamedDays[] = {{"today", 0}, {"yesterday", 1}};
  for (const auto& day : kNamedDays)
    if (lower == day.name) return LocalMidnight(now, day.days_back);
  if (const std::optional<long> days = DaysAgo(lower))
    return UtcTimestamp(now - std::chrono::hours(24) * *days);
  return UtcDate(std::string(given));
}

}  // namespace zelquist::journal
