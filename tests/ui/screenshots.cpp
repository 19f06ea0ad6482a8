// Shows the upgrade dialog and the About box on the display and saves a
// picture of each: dialog.png and about.png in the folder given.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include <cstring>

#include "engine/upgrade_job.h"
#include "ui/about_box_dlg.h"
#include "ui/app_icon.h"
#include "ui/firmware_upgrade_dlg.h"
#include "ui/resource_ids.h"

using namespace zelquist;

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
  QTimer::singleShot(500, [&] {
    dialog.grab().save(folder + "/dialog.png");
    about.CentreWindow();
    about.show();
    QTimer::singleShot(500, [&] {
      about.grab().save(folder + "/about.png");
      QApplication::exit(0);  // quit() would ask the busy dialog to close
    });
  });
  return app.exec();
}
