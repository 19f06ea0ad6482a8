// SPDX-License-Identifier: MIT
#include "ui/message_boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"

namespace zelquist {

namespace {
// A QPointer reads as null once the owner widget is destroyed, so later boxes open without a
// parent.
QPointer<QWidget> box_owner;
MessageBoxRecorder recorder;

void ShowOnUiThread(const QString& text) {
  // A box asked for while the upgrade is being stopped would hold up the
  // stop; the user has asked to leave.
  if (CancelRequested()) return;
  if (recorder) {
    recorder(MessageBoxCaption(), text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, MessageBoxCaption(), text, QMessageBox::Ok, box_owner.data());
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}
}  // namespace

void SetMessageBoxOwner(QWidget* owner) { box_owner = owner; }
void SetMessageBoxRecorder(MessageBoxRecorder r) { recorder = std::move(r); }

// completeBaseName drops only the last suffix: an executable named tool.v2.exe gives the caption
// tool.v2.
QString MessageBoxCaption() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ShowAppMessageBox(const char* text) {
  const QString message = QString::fromUtf8(text);
  QCoreApplication* app = QCoreApplication::instance();
  // A BlockingQueuedConnection to the calling thread itself would deadlock, so that case, and the
  // case with no application object, show the box here.
  if (!app || QThread::currentThread() == app->thread()) {
    ShowOnUiThread(message);
    return;
  }
  // The text is captured by value, because the lambda runs on the application's thread while this
  // thread waits.
  QMetaObject::invokeMethod(app, [message] { ShowOnUiThread(message); }, Qt::BlockingQueuedConnection);
}

void InstallAppMessageBoxes() {
  InstallMessageBox([](const char* text) { ShowAppMessageBox(text); });
}

}  // namespace zelquist
