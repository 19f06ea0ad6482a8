// SPDX-License-Identifier: MIT
// What the virtual-time tests read off a schedule's result: its invariant
// violations as one text, the status texts the engine posted, and when a
// given data block went.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/upgrade_job.h"
#include "tests/sim/schedule.h"

namespace zelquist::sim {

inline std::string Violations(const ScheduleResult& r) {
  std::string text;
  for (const std::string& v : r.violations) text += "\n  seed " + std::to_string(r.seed) + ": " + v;
  return text;
}

// The texts posted as UPG_STATUS_TEXT (the retry lines among them), in order.
inline std::vector<std::string> StatusTexts(const ScheduleResult& r) {
  std::vector<std::string> texts;
  for (const Posted& p : r.posted)
    if (p.code == UPG_STATUS_TEXT) texts.push_back(p.text);
  return texts;
}

inline bool IsData(const Bytes& d, std::uint16_t block) {
  return d.size() >= 4 && d[0] == 0 && d[1] == 3 && (d[2] << 8 | d[3]) == block;
}

// The times at which data block `block` went, in order.
inline std::vector<Time> SendsOf(const ScheduleResult& r, std::uint16_t block) {
  std::vector<Time> at;
  for (const auto& s : r.sends)
    if (IsData(s.bytes, block)) at.push_back(s.at);
  return at;
}

}  // namespace zelquist::sim
