// SPDX-License-Identifier: MIT
// How the data phase re-sends: the adaptive switch that the settings and the
// command line set, read once at the start of each transfer.
#pragma once

namespace zelquist {

// On (the default): within each 5-second try, a DATA packet whose
// acknowledgement is late by the retransmission time-out is sent again.
// Off: one send per try, the try's wait its only time-out.
void SetAdaptiveRetransmit(bool on);
bool AdaptiveRetransmit();

}  // namespace zelquist
