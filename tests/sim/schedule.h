// SPDX-License-Identifier: MIT
// One seeded schedule: a whole upgrade, run by the engine's worker against
// a simulated device over a simulated network in virtual time, and the
// invariants every schedule must keep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/transfer_options.h"
#include "engine/upgrade_worker.h"
#include "tests/sim/sim_device.h"
#include "tests/sim/sim_network.h"

namespace zelquist::sim {

// Everything a seed decides before the run.
struct Scenario {
  std::size_t image_size = 0;
  std::int32_t repeat_times = 3;
  bool adaptive = true;
  bool wrong_password = false;
  RequestedOptions options;       // what the write request asks for
  int buffer_limit = 0;           // the most a socket buffer may hold (0: no limit)
  bool lose_first_answer = false; // the device's first ACK 0 or OACK is lost
  Faults faults;
  DeviceQuirks device;
  double strangers = 0;          // datagrams from other hosts and ports, per second
  std::vector<Time> interrupts;  // EINTR in the engine's wait
  std::vector<Time> spurious;    // readable with nothing to read
  std::optional<Time> cancel_at; // the user stops the run
  // A test's own losses (see SimNetwork::lose_if).
  std::function<bool(Endpoint from, Endpoint to, const Bytes& datagram)> lose_if;
  // Called with the network and each datagram the engine sends.
  std::function<void(SimNetwork& net, const Bytes& datagram)> on_engine_send;
};

inline constexpr char kSimDeviceIp[] = "10.0.0.2";

// The scenario a seed draws: faults from none to hostile.
Scenario ScenarioOf(std::uint64_t seed);
// A clean link (10 ms each way, nothing lost) to a prompt device, 3 tries,
// adaptive re-sends: the start of a test's own schedule.
Scenario CleanScenario(std::size_t image_size);
std::string Describe(const Scenario& scenario);

struct Posted {
  std::uint64_t order;  // among the engine's sends and posts
  Time at;
  std::uint32_t code;
  std::string text;  // for status texts
};

struct ScheduleResult {
  std::vector<Posted> posted;
  std::vector<SimNetwork::EngineSend> sends;
  int interruptions = 0;
  std::uint64_t seed = 0;
  UpgradeOutcome outcome = UpgradeOutcome::LocalFileError;
  Time elapsed{0};
  // The device's sessions that started after the one the engine first
  // sent data to: each emptied the stored image the data went into.
  std::size_t late_sessions = 0;
  std::uint64_t events = 0;  // the simulation's, the run on to quiet included
  std::vector<std::string> violations;  // empty: every invariant held
  std::vector<std::string> trace;       // when asked for
};

// Runs one schedule. `adjust`, when given, changes the drawn scenario
// (tests pin one fault this way). Not reentrant: one upgrade at a time.
ScheduleResult RunSchedule(std::uint64_t seed, bool trace = false,
                           const std::function<void(Scenario&)>& adjust = nullptr);

// The name of an outcome, for traces and messages.
const char* NameOf(UpgradeOutcome outcome);

}  // namespace zelquist::sim
