// SPDX-License-Identifier: MIT
#include "engine/retransmit_policy.h"

#include <atomic>

namespace zelquist {

namespace {
std::atomic<bool> adaptive_retransmit{true};
std::atomic<bool> reply_spin{true};
}  // namespace

void SetAdaptiveRetransmit(bool on) { adaptive_retransmit.store(on); }
bool AdaptiveRetransmit() { return adaptive_retransmit.load(); }

void SetReplySpin(bool on) { reply_spin.store(on); }
bool ReplySpin() { return reply_spin.load(); }

}  // namespace zelquist
