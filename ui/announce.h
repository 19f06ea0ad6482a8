// SPDX-License-Identifier: MIT
// Says a text to assistive technology without moving the focus: the end of
// an upgrade, which happens while the user's focus is elsewhere.
#pragma once

#include <QString>

class QWidget;

namespace zelquist {

// The source's accessible name becomes the text (so it reads the same when
// the user comes to it later), and the text is announced: assertively, in
// front of what is being read, for a failure.
void Announce(QWidget* source, const QString& text, bool assertive);

}  // namespace zelquist
