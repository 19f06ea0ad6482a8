// SPDX-License-Identifier: MIT
// The About box: the icon, the name and version, a notice line and OK.
#pragma once

#include "ui/template_dialog.h"

namespace zelquist {

class CAboutBoxDlg : public TemplateDialog {
  Q_OBJECT

 public:
  explicit CAboutBoxDlg(QWidget* parent = nullptr);
  // Runs the box modally, centred over its parent.
  int DoModal();
};

}  // namespace zelquist
