#include "ui/firmware_upgrade_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QShortcut>
#include <QMenu>
#include <QPushButton>
#include <QEventLoop>

#include <memory>

#include "engine/texts.h"
#include "engine/device_address.h"
#include "engine/upgrade_worker.h"
#include "journal/upgrade_attempt.h"
#include "settings/settings.h"
#include "ui/about_box_dlg.h"
#include "ui/app_icon.h"
#include "ui/history_dlg.h"
#include "ui/message_boxes.h"
#include "ui/resource_ids.h"

namespace zelquist {

namespace {
constexpr int kTextLimit = 255;
constexpr int kPasswordLimit = 127;
}  // namespace

CFirmwareUpgradeDlg::CFirmwareUpgradeDlg(QWidget* parent)
    : TemplateDialog(UpgradeDialogTemplate(), parent), m_hAppIcon(AppIcon()) {
  connect(static_cast<QPushButton*>(GetDlgItem(IDOK)), &QPushButton::clicked, this, [this] { OnOK(); });
  connect(static_cast<QPushButton*>(GetDlgItem(IDCANCEL)), &QPushButton::clicked, this, [this] { reject(); });
  connect(static_cast<QPushButton*>(GetDlgItem(IDC_BROWSE)), &QPushButton::clicked, this, [this] { OnBrowse(); });
  OnInitDialog();
}

CFirmwareUpgradeDlg::~CFirmwareUpgradeDlg() {
  StopWorker();
  NotifyWindow* self = this;
  UpgradeJob.hNotifyWnd.compare_exchange_strong(self, nullptr);
}

void CFirmwareUpgradeDlg::OnInitDialog() {
  LoadSettings();

  system_menu_ = new QMenu(this);
  system_menu_->addAction(tr("&Close"), this, [this] { OnSysCommand(SC_CLOSE); });
  const QString about = QString::fromUtf8(LoadResourceString(IDS_ABOUT_ITEM));
  if (!about.isEmpty()) {
    system_menu_->addSeparator();
    system_menu_->addAction(about, this, [this] { OnSysCommand(IDM_ABOUT_ITEM); });
  }
  system_menu_->addAction(tr("Upgrade &History..."), this, [this] { OnSysCommand(IDM_HISTORY_ITEM); });

  // A shortcut, so that Alt+Space reaches the menu whichever control has
  // the focus (an edit would otherwise take it as a space).
  auto* menu_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(menu_key, &QShortcut::activated, this, [this] { system_menu_->exec(mapToGlobal(QPoint(0, 0))); });

  setWindowIcon(m_hAppIcon);
  SetDlgItemText(IDC_SERVER_IP, UpgradeJob.szTargetIp);
  LimitText(IDC_SERVER_IP, kTextLimit);
  LimitText(IDC_PASSWORD, kPasswordLimit);
  SetDlgItemText(IDC_IMAGE_FILE, UpgradeJob.szTargetFile);
  LimitText(IDC_IMAGE_FILE, kTextLimit);
  SetProgressRange(IDC_PROGRESS, 0, 100);
  TemplateDialog::SetProgressPos(IDC_PROGRESS, 0);
}

int CFirmwareUpgradeDlg::DoModal() {
  SetMessageBoxOwner(this);
  CentreWindow();
  const int result = exec();
  StopWorker();
  return result;
}

void CFirmwareUpgradeDlg::OnOK() {
  // One upgrade at a time: a press while one runs changes nothing.
  if (UpgradeWorkerRunning()) return;
  UpgradeJob.hNotifyWnd.store(this);
  GetDlgItemText(IDC_SERVER_IP, UpgradeJob.szTargetIp, sizeof UpgradeJob.szTargetIp);
  if (!IsDeviceAddress(UpgradeJob.szTargetIp)) {
    ShowAppMessageBox(MessageTextOf(MessageId::InvalidIpAddress));
    return;
  }
  GetDlgItemText(IDC_PASSWORD, UpgradeJob.szPassword, sizeof UpgradeJob.szPassword);
  GetDlgItemText(IDC_IMAGE_FILE, UpgradeJob.szTargetFile, sizeof UpgradeJob.szTargetFile);
  WorkerOptions options;
  // The journal's account of the attempt: the worker fingerprints the image
  // before it sends, the line is added when the end arrives here.
  auto attempt = std::make_shared<journal::UpgradeAttempt>("zelquist", UpgradeJob.szTargetIp, UpgradeJob.szTargetFile);
  run_status_.clear();
  options.on_image_loaded = [attempt](std::span<const std::uint8_t> image) { return attempt->ImageLoaded(image); };
  // Queued behind every notification the worker posted before it ended.
  options.on_ended = [this, attempt](const UpgradeReport& report) {
    QMetaObject::invokeMethod(this, [this, attempt, report] {
      std::string ignored;  // a journal that cannot be written never fails an upgrade
      journal::AppendJournal(attempt->Finish(report, run_status_), ignored);
      worker_started_ = false;
      emit WorkerEnded();
    }, Qt::QueuedConnection);
  };
  worker_started_ = StartUpgradeWorker(std::move(options));
}

void CFirmwareUpgradeDlg::OnBrowse() {
  const QString path = file_dialog_answer_
                           ? file_dialog_answer_()
                           : QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("*.img"));
  if (path.isEmpty()) return;  // cancelled: nothing changes
  SetDlgItemText(IDC_IMAGE_FILE, path.toUtf8().constData());
}

void CFirmwareUpgradeDlg::Post(std::uint32_t code) {
  QMetaObject::invokeMethod(this, [this, code] { OnUpgradeNotify(code); }, Qt::QueuedConnection);
}

long CFirmwareUpgradeDlg::OnUpgradeNotify(std::uint32_t code) { return zelquist::OnUpgradeNotify(*this, code); }

void CFirmwareUpgradeDlg::OnSysCommand(unsigned command) {
  if ((command & 0xFFF0) == IDM_ABOUT_ITEM) {
    CAboutBoxDlg about(this);
    about.DoModal();
  } else if ((command & 0xFFF0) == IDM_HISTORY_ITEM) {
    CHistoryDlg history(this);
    history.DoModal();
  } else if (command == SC_CLOSE) {
    close();
  }
}

bool CFirmwareUpgradeDlg::MayClose() const {
  // While the image is being written the Close button is off, and so are
  // Esc and the close box: leaving then could leave a device that no
  // longer boots.
  const QWidget* close_button = GetDlgItem(IDCANCEL);
  return close_button && close_button->isEnabled();
}

void CFirmwareUpgradeDlg::StopWorker() {
  if (worker_started_) {
    CancelUpgradeWorker();
    // Keep serving the worker's blocking calls into this thread (a message
    // box) until its end arrives, behind its last notification.
    QEventLoop until_ended;
    connect(this, &CFirmwareUpgradeDlg::WorkerEnded, &until_ended, &QEventLoop::quit);
    if (worker_started_) until_ended.exec();
  }
  WaitUpgradeWorker();
}

void CFirmwareUpgradeDlg::reject() {
  if (!MayClose()) return;
  StopWorker();
  TemplateDialog::reject();
}

void CFirmwareUpgradeDlg::closeEvent(QCloseEvent* event) {
  if (!MayClose()) {
    event->ignore();
    return;
  }
  StopWorker();
  TemplateDialog::closeEvent(event);
}

void CFirmwareUpgradeDlg::contextMenuEvent(QContextMenuEvent* event) { system_menu_->exec(event->globalPos()); }


}  // namespace zelquist
