// SPDX-License-Identifier: MIT
// Blocking message boxes for the engine: the user-interface side installs
// the real box; until then the text goes to standard error.
#pragma once

#include <functional>

#include "engine/texts.h"

namespace zelquist {

// Must not return before the user has seen (and closed) the text.
using MessageBoxHandler = std::function<void(const char* text)>;

void InstallMessageBox(MessageBoxHandler handler);
void ShowMessageBox(MessageId id);

}  // namespace zelquist
