// SPDX-License-Identifier: MIT
// One device: the upgrade on the worker thread, the console on this one,
// then the journal line, the settings on request and the result.
#pragma once

#include "cli/cli_options.h"
#include "cli/streamed_image.h"

namespace zelquist::cli {

// Returns the exit status. arriving: a fleet's device that sends the image
// the fleet is still loading (the digest then comes with the whole image).
int UpgradeOneDevice(const CliOptions& options, const ImageLoadState* arriving = nullptr);

}  // namespace zelquist::cli
