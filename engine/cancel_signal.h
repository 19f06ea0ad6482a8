// A process-wide request to stop the running upgrade. A pending reply wait
// watches WakeFd() and returns at once when a stop is requested.
#pragma once

namespace zelquist {

void RequestCancel();
void ClearCancel();
bool CancelRequested();
// Readable while a stop is requested.
int CancelWakeFd();

}  // namespace zelquist
