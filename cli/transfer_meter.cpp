// SPDX-License-Identifier: MIT
#include "cli/transfer_meter.h"

#include <cmath>
#include <cstdio>

namespace zelquist::cli {

namespace {

struct Unit {
  const char* name;
  double size;
};
constexpr Unit kUnits[] = {{"GiB", 1024.0 * 1024 * 1024}, {"MiB", 1024.0 * 1024}, {"KiB", 1024.0}, {"B", 1.0}};

// Takes the largest unit the value reaches, trying GiB first; a value below one byte, zero or
// negative, falls back to B.
const Unit& UnitFor(double bytes) {
  for (const Unit& unit : kUnits)
    if (bytes >= unit.size) return unit;
  return kUnits[std::size(kUnits) - 1];
}

std::string Format(const char* format, double a, double b, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, unit);
  return text;
}

}  // namespace

std::string BytesOfTotal(std::int64_t done, std::int64_t total) {
  const Unit& unit = UnitFor(static_cast<double>(total));
  // Whole bytes print without decimals; done is shown in the total's unit, so 50000 of 100000
  // gives "48.8/97.7 KiB".
  const char* format = unit.size == 1.0 ? "%.0f/%.0f %s" : "%.1f/%.1f %s";
  return Format(format, static_cast<double>(done) / unit.size, static_cast<double>(total) / unit.size, unit.name);
}

std::string TransferMeter(std::int64_t done, std::int64_t total, double seconds) {
  std::string meter = BytesOfTotal(done, total);
  // Before any bytes or any time, rate and time left are left off, which also keeps the divisions
  // below from dividing by zero.
  if (done <= 0 || seconds <= 0) return meter;
  const double rate = static_cast<double>(done) / seconds;
  const Unit& unit = UnitFor(rate);
  char text[64];
  std::snprintf(text, sizeof text, ", %.1f %s/s", rate / unit.size, unit.name);
  meter += text;
  // Seconds left round up, so a few bytes still to go show 0:01; from 3600 seconds on, an hours
  // field is added.
  const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - done) / rate));
  if (left >= 3600)
    std::snprintf(text, sizeof text, ", %lld:%02lld:%02lld left", left / 3600, left / 60 % 60, left % 60);
  else
    std::snprintf(text, sizeof text, ", %lld:%02lld left", left / 60, left % 60);
  return meter + text;
}

}  // namespace zelquist::cli
