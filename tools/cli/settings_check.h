// --save: the settings written, and read back to know whether they were
// (SaveSettings itself reports nothing).
#pragma once

#include "settings/settings.h"

namespace zelquist::cli {

// Creates the key on first use, saves the three values and reads them back.
// True when the stored values are the ones given.
bool SaveSettingsChecked(const SavedSettings& values);

}  // namespace zelquist::cli
