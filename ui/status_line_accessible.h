// SPDX-License-Identifier: MIT
// The status line as assistive technology sees it: a status bar whose name
// is its whole text and which labels what it reports on (the progress bar).
// A buddy would give the same relation but would make the line read '&' as
// a mnemonic, and a device's text is shown as it is.
#pragma once

class QLabel;
class QWidget;

namespace zelquist {

void MakeStatusLine(QLabel* line, QWidget* reported);

}  // namespace zelquist
