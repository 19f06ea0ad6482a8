// SPDX-License-Identifier: MIT
// A request to stop the upgrade run in progress. It belongs to that one run:
// a request made while no run is in progress does nothing, and a request
// made for a run never reaches the next one. A pending reply wait watches
// CancelWakeFd() and returns at once when a stop is requested.
#pragma once

namespace zelquist {

// A run starts: requests made before it no longer count.
void BeginCancellableRun();
// The run is over: CancelRequested() is false again.
void EndCancellableRun();
// Asks the run in progress to stop. Safe in a signal handler (an atomic
// exchange and a write). False when no run was in progress.
bool RequestCancel();
bool CancelRequested();
// Readable while a stop is requested. Made once and kept for the life of
// the process, so a signal handler can always write it.
int CancelWakeFd();
// Empties the wake fd after a wake-up that was not for the run in progress.
void DrainCancelWakeFd();

}  // namespace zelquist
