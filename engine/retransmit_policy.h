// SPDX-License-Identifier: MIT
// How the phases re-send: the adaptive switch of the data phase that the
// settings and the command line set, read once at the start of each
// transfer, and whether a refused write request or block is repeated.
#pragma once

namespace zelquist {

// On (the default): within each 5-second try, a DATA packet whose
// acknowledgement is late by the retransmission time-out is sent again.
// Off: one send per try, the try's wait its only time-out.
void SetAdaptiveRetransmit(bool on);
bool AdaptiveRetransmit();

// On (the default, the dialog's rule): a write request the device refused
// is sent again, up to the tries. Off: the first refusal ends the request
// phase, so a wrong password reaches a device that locks an account after
// failed logins once, not once per try.
void SetRetryRefusedRequest(bool on);
bool RetryRefusedRequest();

// On (the default, the dialog's rule): a block the device answered with an
// ERROR is sent again, up to the tries, and the device's text stays the
// run's last word even when a later try times out. Off: the device's ERROR
// ends the transfer at once, with its text, as other TFTP clients end it.
void SetRetryRefusedBlock(bool on);
bool RetryRefusedBlock();

}  // namespace zelquist
