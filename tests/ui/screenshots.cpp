// SPDX-License-Identifier: MIT
// Shows the upgrade dialog and the About box on the display and saves a
// picture of each: dialog.png and about.png in the folder given. Fails when
// a window did not draw (an empty or one-colour picture) or a picture could
// not be saved.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "engine/upgrade_job.h"
#include "ui/about_box_dlg.h"
#include "ui/app_icon.h"
#include "ui/firmware_upgrade_dlg.h"
#include "ui/resource_ids.h"

using namespace zelquist;

namespace {
// A window that drew shows more than one colour.
bool Drawn(const QImage& picture) {
  if (picture.isNull()) return false;
  const QRgb first = picture.pixel(0, 0);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.pixel(x, y) != first) return true;
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(AppIcon());
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(folder);

  CFirmwareUpgradeDlg dialog;
  dialog.SetDlgItemText(IDC_SERVER_IP, "192.0.2.10");
  dialog.SetDlgItemText(IDC_IMAGE_FILE, "/home/user/firmware/router-2.4.1.img");
  dialog.SetDlgItemText(IDC_PASSWORD, "secret");
  dialog.OnUpgradeNotify(UPG_ACCEPTED);
  dialog.OnUpgradeNotify(42);
  dialog.CentreWindow();
  dialog.show();
  CAboutBoxDlg about(&dialog);
  bool drawn = true;
  auto keep = [&](QWidget& window, const char* name) {
    const QImage picture = window.grab().toImage();
    drawn = drawn && Drawn(picture) && picture.save(folder + "/" + name);
    if (!drawn) std::fprintf(stderr, "ui_screenshots: %s was not drawn or not saved\n", name);
  };
  QTimer::singleShot(500, [&] {
    keep(dialog, "dialog.png");
    about.CentreWindow();
    about.show();
    QTimer::singleShot(500, [&] {
      keep(about, "about.png");
      QApplication::exit(0);  // quit() would ask the busy dialog to close
    });
  });
  app.exec();
  return drawn ? 0 : 1;
}
