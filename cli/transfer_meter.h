// SPDX-License-Identifier: MIT
// What a progress bar says beside the bar of a long upload: bytes written
// of the whole, the rate, and the time left at that rate.
#pragma once

#include <cstdint>
#include <string>

namespace zelquist::cli {

// "48.8/97.7 KiB" in the unit of the total (B, KiB, MiB, GiB).
std::string BytesOfTotal(std::int64_t done, std::int64_t total);

// "48.8/97.7 KiB, 1.2 MiB/s, 0:01 left"; without rate and time left until
// some bytes went in some time.
std::string TransferMeter(std::int64_t done, std::int64_t total, double seconds);

}  // namespace zelquist::cli
