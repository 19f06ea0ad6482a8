// SPDX-License-Identifier: MIT
#include "engine/retransmit_policy.h"

#include <atomic>

namespace zelquist {

namespace {
// Each switch is a process-wide atomic that starts on, so a setter on one thread reaches another
// thread's next getter without a lock.
std::atomic<bool> adaptive_retransmit{true};
std::atomic<bool> retry_refused_request{true};
std::atomic<bool> retry_refused_block{true};
}  // namespace

// Each setter and getter is one sequentially consistent store or load; nothing here caches a
// value.
void SetAdaptiveRetransmit(bool on) { adaptive_retransmit.store(on); }
bool AdaptiveRetransmit() { return adaptive_retransmit.load(); }
void SetRetryRefusedRequest(bool on) { retry_refused_request.store(on); }
bool RetryRefusedRequest() { return retry_refused_request.load(); }
void SetRetryRefusedBlock(bool on) { retry_refused_block.store(on); }
bool RetryRefusedBlock() { return retry_refused_block.load(); }

}  // namespace zelquist
