// SPDX-License-Identifier: MIT
// What the status line draws of a status text: outside text escaped (a
// device's error text may hold controls, bidirectional overrides or
// invisible characters), on one line, and when that line is too narrow the
// device's part shortened with an ellipsis, so that our own retry count at
// its end always stays in sight. The status text itself is not changed.
#pragma once

#include <QString>

#include <string_view>

class QFontMetrics;

namespace zelquist {

struct StatusLineText {
  QString shown;  // plain text, every character as it is drawn
  QString whole;  // the whole escaped text, when shown is shortened; else empty
};

StatusLineText FitStatusLine(std::string_view status, const QFontMetrics& metrics, int width);

}  // namespace zelquist
