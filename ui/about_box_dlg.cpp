// SPDX-License-Identifier: MIT
#include "ui/about_box_dlg.h"

#include <QPushButton>

#include "ui/app_icon.h"
#include "ui/resource_ids.h"

namespace zelquist {

CAboutBoxDlg::CAboutBoxDlg(QWidget* parent) : TemplateDialog(IDD_ABOUT_DIALOG, parent) {
  setWindowIcon(AppIcon());
  // OK ends exec through accept, so DoModal then returns QDialog::Accepted.
  connect(Button(IDOK), &QPushButton::clicked, this, &QDialog::accept);
}

int CAboutBoxDlg::DoModal() {
  // Centred first, since exec shows the box and blocks until it closes.
  CentreWindow();
  return exec();
}

}  // namespace zelquist
