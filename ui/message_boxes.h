// SPDX-License-Identifier: MIT
// The program's message boxes: an OK button, the warning icon, the
// executable's name without extension as caption, modal over the dialog.
// Callable from any thread; a caller off the user-interface thread waits
// until the user has closed the box.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace zelquist {

// The window that owns the boxes (the open dialog), or none.
void SetMessageBoxOwner(QWidget* owner);
void ShowAppMessageBox(const char* text);
QString MessageBoxCaption();

// Test seam: while set, boxes are handed to the recorder instead of shown.
using MessageBoxRecorder = std::function<void(const QString& caption, const QString& text)>;
void SetMessageBoxRecorder(MessageBoxRecorder recorder);

// Makes ShowAppMessageBox the engine's message box.
void InstallAppMessageBoxes();

}  // namespace zelquist
