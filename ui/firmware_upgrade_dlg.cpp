// SPDX-License-Identifier: MIT
#include "ui/firmware_upgrade_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QShortcut>
#include <QMenu>
#include <QPushButton>
#include <QEventLoop>

#include <chrono>
#include <cstring>
#include <optional>
#include <memory>

#include "engine/texts.h"
#include "engine/device_address.h"
#include "engine/message_box.h"
#include "engine/upgrade_worker.h"
#include "journal/display_text.h"
#include "journal/upgrade_attempt.h"
#include "settings/settings.h"
#include "ui/about_box_dlg.h"
#include "ui/app_icon.h"
#include "ui/history_dlg.h"
#include "ui/message_boxes.h"
#include "ui/resource_ids.h"
#include "ui/status_line.h"

namespace zelquist {

namespace {
// Bytes of text each field holds before its NUL.
constexpr int kTextLimit = sizeof UpgradeJob.szTargetIp - 1;
constexpr int kPasswordLimit = sizeof UpgradeJob.szPassword - 1;
static_assert(sizeof UpgradeJob.szTargetFile - 1 == kTextLimit);
// Ours, on the status line from Upgrade until the run's first notification.
constexpr char kTextWaiting[] = "Waiting for the device...";
}  // namespace

// The message box a run showed, if any.
struct CFirmwareUpgradeDlg::RunBox {
  std::string text;
  std::optional<std::chrono::steady_clock::time_point> shown_at;
};

CFirmwareUpgradeDlg::CFirmwareUpgradeDlg(QWidget* parent)
    : TemplateDialog(IDD_UPGRADE_DIALOG, parent), m_hAppIcon(AppIcon()) {
  connect(Button(IDOK), &QPushButton::clicked, this, [this] { OnOK(); });
  connect(Button(IDCANCEL), &QPushButton::clicked, this, [this] { reject(); });
  connect(Button(IDC_BROWSE), &QPushButton::clicked, this, [this] { OnBrowse(); });
  OnInitDialog();
}

CFirmwareUpgradeDlg::~CFirmwareUpgradeDlg() {
  StopWorker();
  NotifyWindow* self = &notify_target_;
  UpgradeJob.hNotifyWnd.compare_exchange_strong(self, nullptr);
}

void CFirmwareUpgradeDlg::OnInitDialog() {
  LoadSettings();

  system_menu_ = new QMenu(this);
  QAction* close_item = system_menu_->addAction(tr("&Close"), this, [this] { OnSysCommand(SC_CLOSE); });
  // Greyed while closing is refused (the image is being written).
  connect(system_menu_, &QMenu::aboutToShow, this, [this, close_item] { close_item->setEnabled(MayClose()); });
  const QString about = QString::fromUtf8(LoadResourceString(IDS_ABOUT_ITEM));
  if (!about.isEmpty()) {
    system_menu_->addSeparator();
    QAction* about_item = system_menu_->addAction(about, this, [this] { OnSysCommand(IDM_ABOUT_ITEM); });
    about_item->setShortcut(QKeySequence(Qt::Key_F1));
  }
  QAction* history_item =
      system_menu_->addAction(tr("Upgrade &History..."), this, [this] { OnSysCommand(IDM_HISTORY_ITEM); });
  history_item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
  // The items' keys work with the menu closed too, whichever control has
  // the focus.
  for (QAction* item : system_menu_->actions())
    if (!item->shortcut().isEmpty()) {
      item->setShortcutContext(Qt::WindowShortcut);
      addAction(item);
    }

  // Alt+Space reaches the menu whichever control has the focus (an edit
  // would otherwise take it as a space) where the window manager leaves
  // the key to the window.
  auto* menu_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(menu_key, &QShortcut::activated, this, [this] { system_menu_->exec(mapToGlobal(QPoint(0, 0))); });

  setWindowIcon(m_hAppIcon);
  SetDlgItemText(IDC_SERVER_IP, UpgradeJob.szTargetIp);
  // A paste that would not fit is refused with the words Upgrade uses.
  LimitText(IDC_SERVER_IP, kTextLimit, MessageTextOf(MessageId::InvalidIpAddress));
  LimitText(IDC_PASSWORD, kPasswordLimit, MessageTextOf(MessageId::PasswordTooLong));
  SetDlgItemText(IDC_IMAGE_FILE, UpgradeJob.szTargetFile);
  LimitText(IDC_IMAGE_FILE, kTextLimit, MessageTextOf(MessageId::ImagePathTooLong));
  SetProgressRange(IDC_PROGRESS, 0, 100);
  SetProgressPos(IDC_PROGRESS, 0);
}

int CFirmwareUpgradeDlg::DoModal() {
  SetMessageBoxOwner(this);
  CentreWindow();
  const int result = exec();
  StopWorker();
  return result;
}

void CFirmwareUpgradeDlg::OnOK() {
  // One upgrade at a time: a press while one runs, or while the dialog is
  // closing, changes nothing.
  if (UpgradeWorkerRunning() || closing_) return;
  UpgradeJob.hNotifyWnd.store(&notify_target_);
  // A text that does not fit its field is refused whole: shortened, an
  // address or a path could name another device or another file.
  if (!CopyWhole(UpgradeJob.szTargetIp, GetDlgItemText(IDC_SERVER_IP)) || !IsDeviceAddress(UpgradeJob.szTargetIp)) {
    ShowAppMessageBox(MessageTextOf(MessageId::InvalidIpAddress));
    return;
  }
  // Both are checked before either is written, so a refusal leaves the
  // record as it was.
  char password[sizeof UpgradeJob.szPassword] = {};
  char file[sizeof UpgradeJob.szTargetFile] = {};
  if (!CopyWhole(password, GetDlgItemText(IDC_PASSWORD))) {
    ShowAppMessageBox(MessageTextOf(MessageId::PasswordTooLong));
    return;
  }
  if (!CopyWhole(file, GetDlgItemText(IDC_IMAGE_FILE))) {
    ShowAppMessageBox(MessageTextOf(MessageId::ImagePathTooLong));
    return;
  }
  std::memcpy(UpgradeJob.szPassword, password, sizeof password);
  std::memcpy(UpgradeJob.szTargetFile, file, sizeof file);
  WorkerOptions options;
  // The journal's account of the attempt: the worker fingerprints the image
  // before it sends, the line is added when the end arrives here.
  auto attempt = std::make_shared<journal::UpgradeAttempt>("zelquist", UpgradeJob.szTargetIp, UpgradeJob.szTargetFile);
  run_status_.clear();
  options.on_image_loaded = [attempt](std::span<const std::uint8_t> image) { return attempt->ImageLoaded(image); };
  // A box (the image cannot be opened, a send failed) is the run's last
  // word for the journal, and its time ends the run's seconds: the worker
  // only waits for the user to close it. Used on the worker thread only.
  auto box = std::make_shared<RunBox>();
  InstallMessageBox([box](const char* text) {
    if (!box->shown_at) box->shown_at = std::chrono::steady_clock::now();
    box->text = text;
    ShowAppMessageBox(text);
  });
  // Queued behind every notification the worker posted before it ended.
  options.on_ended = [this, attempt, box](UpgradeReport report) {
    if (box->shown_at) report.elapsed -= std::chrono::steady_clock::now() - *box->shown_at;
    QMetaObject::invokeMethod(this, [this, attempt, report, text = box->text] {
      const journal::JournalEntry entry = attempt->Finish(report, text.empty() ? run_status_ : text);
      // A run that ended before any notification leaves its reason on the
      // status line, not the waiting text.
      if (waiting_) ShowStatus(entry.status.c_str());
      waiting_ = false;
      // A journal that cannot be written never fails an upgrade: it is
      // said once, after the end was handled.
      std::string why;
      const bool journaled = journal::AppendJournal(entry, why);
      --runs_not_ended_;
      emit WorkerEnded();
      if (!journaled && !journal_warned_) {
        journal_warned_ = true;
        ShowAppMessageBox(("The upgrade journal is not kept: " + journal::EscapeForTerminal(why)).c_str());
      }
    }, Qt::QueuedConnection);
  };
  if (!StartUpgradeWorker(std::move(options))) return;
  ++runs_not_ended_;
  // What the previous run left would stand beside the new one until the
  // device answers (up to a whole try): the line says what happens now.
  waiting_ = true;
  ShowStatus(kTextWaiting);
  SetProgressPos(IDC_PROGRESS, 0);
}

void CFirmwareUpgradeDlg::OnBrowse() {
  // In the folder of the image already named, else where the user left
  // the file dialog last time.
  const QFileInfo named(QString::fromStdString(GetDlgItemText(IDC_IMAGE_FILE)));
  const QString folder =
      !named.filePath().isEmpty() && named.absoluteDir().exists() ? named.absolutePath() : browse_folder_;
  const QString filter = QStringLiteral("*.img");
  const QString path = file_dialog_answer_ ? file_dialog_answer_(folder, filter)
                                           : QFileDialog::getOpenFileName(this, QString(), folder, filter);
  if (path.isEmpty()) return;  // cancelled: nothing changes
  browse_folder_ = QFileInfo(path).absolutePath();
  SetDlgItemText(IDC_IMAGE_FILE, path.toUtf8().constData());
}

void CFirmwareUpgradeDlg::NotifyTarget::Post(std::uint32_t code) {
  CFirmwareUpgradeDlg* dialog = &dialog_;
  QMetaObject::invokeMethod(dialog, [dialog, code] { dialog->OnUpgradeNotify(code); }, Qt::QueuedConnection);
}

void CFirmwareUpgradeDlg::NotifyTarget::EnableControl(int id, bool enable) { dialog_.EnableDlgItem(id, enable); }

void CFirmwareUpgradeDlg::NotifyTarget::SetControlText(int id, const char* text) {
  if (id != IDC_STATUS) {
    dialog_.SetDlgItemText(id, text);
    return;
  }
  dialog_.run_status_ = text;  // for the journal
  dialog_.ShowStatus(text);
}

void CFirmwareUpgradeDlg::ShowStatus(const char* text) {
  QLabel* line = Label(IDC_STATUS);
  const StatusLineText fitted = FitStatusLine(text, line->fontMetrics(), line->contentsRect().width());
  SetDlgItemText(IDC_STATUS, fitted.shown.toUtf8().constData());
  line->setToolTip(PrefixedTextToPlainText(fitted.whole));
}

void CFirmwareUpgradeDlg::NotifyTarget::SetProgressPos(int id, std::int32_t pos) { dialog_.SetProgressPos(id, pos); }

long CFirmwareUpgradeDlg::OnUpgradeNotify(std::uint32_t code) {
  waiting_ = false;
  return zelquist::OnUpgradeNotify(notify_target_, code);
}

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
  closing_ = true;
  CancelUpgradeWorker();
  // Keep serving the worker's blocking calls into this thread (a message
  // box) until the end of every run started here has arrived, behind its
  // last notification.
  while (runs_not_ended_ > 0) {
    QEventLoop until_ended;
    connect(this, &CFirmwareUpgradeDlg::WorkerEnded, &until_ended, &QEventLoop::quit);
    until_ended.exec();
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
