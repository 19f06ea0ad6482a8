// SPDX-License-Identifier: MIT
// The schedule explorer: runs seeded schedules of a whole upgrade on the
// simulated network and checks every invariant, for a number of seeds or
// for a time; or replays one seed with a trace of every datagram.
//   zelquist-explore [--seeds N] [--seconds S] [--first SEED]
//   zelquist-explore --replay SEED
// Exit status: 0 when every schedule kept every invariant, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/sim/schedule.h"

namespace {

// Accepts only a decimal number that uses up the whole text. Empty text, a trailing character
// ("12x"), overflow (errno set) and a leading '-' are all refused. The '-' check is needed because
// strtoull would otherwise turn "-1" into a huge value.
bool Number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  out = value;
  return true;
}

// Exit status 2 keeps a usage error apart from 0 (all invariants held) and 1 (a violation).
int Usage() {
  std::fputs("usage: zelquist-explore [--seeds N] [--seconds S] [--first SEED]\n"
             "       zelquist-explore --replay SEED\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelquist::sim;
  std::uint64_t seeds = 0, seconds = 0, first = 1, replay = 0;
  bool replaying = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Each option takes the next argument as its value. An unknown option, a missing value or a
    // value that is not a number ends with the usage text.
    std::uint64_t* target = option == "--seeds" ? &seeds : option == "--seconds" ? &seconds
                          : option == "--first" ? &first : option == "--replay" ? &replay : nullptr;
    if (!target || i + 1 == argc || !Number(argv[++i], *target)) return Usage();
    // Once --replay appears anywhere, the run is a replay, and --seeds, --seconds and --first are
    // parsed but not used.
    replaying = replaying || target == &replay;
  }
  if (replaying) {
    // Runs the one seed with every datagram collected in `trace`.
    const ScheduleResult r = RunSchedule(replay, true);
    std::printf("# seed %llu\n", static_cast<unsigned long long>(replay));
    for (const std::string& line : r.trace) std::printf("%s\n", line.c_str());
    for (const std::string& v : r.violations) std::printf("VIOLATION: %s\n", v.c_str());
    return r.violations.empty() ? 0 : 1;
  }
  // With no limit given, 1000 seeds are run. With both limits, the run stops at whichever is
  // reached first.
  if (seeds == 0 && seconds == 0) seeds = 1000;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::uint64_t ran = 0, failed = 0, late = 0;
  std::map<std::string, std::uint64_t> outcomes;
  for (std::uint64_t seed = first;; ++seed) {
    if (seeds != 0 && ran >= seeds) break;
    if (seconds != 0 && std::chrono::steady_clock::now() >= until) break;
    const ScheduleResult r = RunSchedule(seed);
    ++ran;
    ++outcomes[NameOf(r.outcome)];
    // Counts schedules that had at least one late session, not the number of sessions.
    late += r.late_sessions > 0;
    if (r.violations.empty()) continue;
    ++failed;
    for (const std::string& v : r.violations)
      std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), v.c_str());
    // Flushed so that each violation is visible before a long run ends.
    std::fflush(stdout);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The took > 0 check keeps a run that took no measurable time from dividing by zero.
  std::printf("%llu schedules in %.1f s (%.0f per second), %llu failed\n", static_cast<unsigned long long>(ran), took,
              took > 0 ? static_cast<double>(ran) / took : 0.0, static_cast<unsigned long long>(failed));
  std::printf("%llu with a late session of the device\n", static_cast<unsigned long long>(late));
  std::printf("outcomes:");
  for (const auto& [name, count] : outcomes) std::printf(" %s %llu;", name.c_str(), static_cast<unsigned long long>(count));
  std::printf("\n");
  return failed == 0 ? 0 : 1;
}
