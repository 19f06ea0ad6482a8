// SPDX-License-Identifier: MIT
#include "ui/firmware_upgrade_app.h"

#include <QApplication>

#include "engine/texts.h"
#include "engine/udp_socket.h"
#include "ui/app_icon.h"
#include "ui/firmware_upgrade_dlg.h"
#include "ui/message_boxes.h"
#include "ui/version.h"

namespace zelquist {

int CFirmwareUpgradeApp::InitInstance(int argc, char** argv) {
  // The application object lives in this frame, so it outlives the dialog, which the inner block
  // destroys first.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zelquist"));
  QApplication::setApplicationVersion(QString::fromUtf8(kFileVersion));
  QApplication::setWindowIcon(AppIcon());
  InstallAppMessageBoxes();

  if (net::WSAStartup(0x0101) != 0) {  // sockets need no start-up here
    // A failed start still returns 0, after telling the user.
    ShowAppMessageBox(MessageTextOf(MessageId::StartupFail));
    return 0;
  }
  {
    CFirmwareUpgradeDlg dialog;
    dialog.DoModal();  // stops any running worker before it returns
  }
  net::WSACleanup();
  return 0;
}

}  // namespace zelquist
