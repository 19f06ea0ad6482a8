// SPDX-License-Identifier: MIT
#include "engine/retransmit_policy.h"

#include <atomic>

namespace zelquist {

namespace {
std::atomic<bool> adaptive_retransmit{true};
}  // namespace

void SetAdaptiveRetransmit(bool on) { adaptive_retransmit.store(on); }
bool AdaptiveRetransmit() { return adaptive_retransmit.load(); }

}  // namespace zelquist
