// SPDX-License-Identifier: MIT
// The version record of the executable, kept in the binary where file
// tools (strings, readelf -p .zelquist.version) find it.
#include "ui/version.h"

namespace zelquist {

[[gnu::used, gnu::section(".zelquist.version")]] extern const char kVersionRecord[] =
    "FileVersion=" ZELQUIST_RECORD_VERSION "\nProductVersion=" ZELQUIST_RECORD_VERSION
    "\nInternalName=zelquist\nOriginalFilename=zelquist\n";

}  // namespace zelquist
