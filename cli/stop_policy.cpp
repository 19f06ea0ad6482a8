// SPDX-License-Identifier: MIT
#include "cli/stop_policy.h"

#include <signal.h>

#include "cli/output.h"
#include "cli/stop_signals.h"

namespace zelquist::cli {

namespace {

enum class Action { StopNow, WarnFirst, Ignore };

struct StopRule {
  bool writing;
  int signal;
  Action action;
};

// Any pair of state and signal that is not in the table is ignored by ActionFor.
constexpr StopRule kStopRules[] = {
    {false, SIGINT, Action::StopNow},   {false, SIGTERM, Action::StopNow}, {false, SIGHUP, Action::StopNow},
    {true, SIGINT, Action::WarnFirst}, {true, SIGTERM, Action::WarnFirst}, {true, SIGHUP, Action::Ignore},
};

constexpr std::chrono::seconds kConfirmWithin{5};

Action ActionFor(bool writing, int signal) {
  for (const StopRule& rule : kStopRules)
    if (rule.writing == writing && rule.signal == signal) return rule.action;
  return Action::Ignore;
}

}  // namespace

void StopPolicy::OnSignal(int signal, Clock::time_point now) {
  // Only the first stop counts, so cancel_ runs at most once and stopped_by_ keeps that signal.
  if (stopped_by_) return;  // already stopping
  Action action = ActionFor(writing_, signal);
  // Any WarnFirst signal after a warning counts as confirmation, so SIGINT then SIGTERM also
  // stops. The window is inclusive: warned at 0 s, a signal at 4 s or exactly 5 s stops, while one
  // at 6 s warns again and restarts the window.
  if (action == Action::WarnFirst && warned_ && now - warned_at_ <= kConfirmWithin) action = Action::StopNow;
  switch (action) {
    case Action::Ignore: return;
    case Action::WarnFirst:
      warned_ = true;
      warned_at_ = now;
      say_(ErrorLine(SignalName(signal),
                     "the image is being written: stopping now may leave the device without firmware; "
                     "signal again within 5 s to stop anyway"));
      return;
    case Action::StopNow:
      stopped_by_ = signal;
      cancel_();
      return;
  }
}

}  // namespace zelquist::cli
