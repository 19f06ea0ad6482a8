// SPDX-License-Identifier: MIT
#include "ui/firmware_upgrade_dlg.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QProgressBar>
#include <QToolTip>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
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
#include "ui/announce.h"
#include "ui/app_icon.h"
#include "ui/history_dlg.h"
#include "ui/message_boxes.h"
#include "ui/resource_ids.h"
#include "ui/status_line.h"
#include "ui/status_line_accessible.h"

namespace zelquist {

namespace {
// Bytes of text each field holds before its NUL.
constexpr int kTextLimit = sizeof UpgradeJob.szTargetIp - 1;
constexpr int kPasswordLimit = sizeof UpgradeJob.szPassword - 1;
static_assert(sizeof UpgradeJob.szTargetFile - 1 == kTextLimit);
// Ours, on the status line from Upgrade until the run's first
// notification: while the image is read (and fingerprinted), then once
// the request is about to go out.
constexpr char kTextReading[] = "Reading the image...";
constexpr char kTextWaiting[] = "Waiting for the device...";

// The three fields: what each holds at most, in bytes.
struct Field {
  int id;
  int limit;
};
constexpr Field kFields[] = {{IDC_SERVER_IP, kTextLimit}, {IDC_PASSWORD, kPasswordLimit}, {IDC_IMAGE_FILE, kTextLimit}};

// The codes that end a run, and whether the end is a failure.
struct RunEnd {
  std::uint32_t code;
  bool failed;
};
constexpr RunEnd kRunEnds[] = {
    {UPG_SUCCESS, false}, {UPG_READY, false}, {UPG_POWER_CYCLE, false}, {UPG_FAILED, true}};

const RunEnd* RunEndOf(std::uint32_t code) {
  for (const RunEnd& end : kRunEnds)
    if (end.code == code) return &end;
  return nullptr;
}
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
  // For assistive technology: what "..." does, what the bar measures, and
  // the status line as the bar's label. The line's name is its whole text.
  Button(IDC_BROWSE)->setAccessibleName(tr("Browse for the image"));
  Button(IDC_BROWSE)->setAccessibleDescription(tr("Opens a file dialog to choose the firmware image"));
  QProgressBar* bar = ProgressBar(IDC_PROGRESS);
  bar->setAccessibleName(tr("Upgrade progress"));
  bar->setAccessibleDescription(tr("How much of the image the device has acknowledged"));
  QLabel* line = Label(IDC_STATUS);
  MakeStatusLine(line, bar);  // before anything asks for the line's interface
  line->setAccessibleDescription(tr("Upgrade status"));
  // The keyboard reaches the line after the template's tab stops: its
  // whole text is shown and read there, and Ctrl+C copies it.
  line->setFocusPolicy(Qt::StrongFocus);
  line->installEventFilter(this);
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
  SetDlgItemText(IDC_IMAGE_FILE, UpgradeJob.szTargetFile);
  for (const Field& field : kFields) LimitText(field.id, field.limit, tr("Too long: at most %1 bytes").arg(field.limit));
  SetProgressRange(IDC_PROGRESS, 0, 100);
  SetProgressPos(IDC_PROGRESS, 0);
  // The password is never stored: with the address restored it is what the
  // user types first.
  GetDlgItem(UpgradeJob.szTargetIp[0] ? IDC_PASSWORD : IDC_SERVER_IP)->setFocus();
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
  options.on_image_loaded = [this, attempt](std::span<const std::uint8_t> image) {
    if (!attempt->ImageLoaded(image)) return false;
    // Queued ahead of every notification of the request.
    QMetaObject::invokeMethod(this, [this] {
      if (own_text_) ShowStatus(kTextWaiting);
    }, Qt::QueuedConnection);
    return true;
  };
  // A box (the image cannot be opened, a send failed) is the run's last
  // word for the journal, and its time ends the run's seconds: the worker
  // only waits for the user to close it. Used on the worker thread only.
  auto box = std::make_shared<RunBox>();
  InstallMessageBox([this, box](const char* text) {
    if (!box->shown_at) box->shown_at = std::chrono::steady_clock::now();
    box->text = text;
    // Before the box (queued ahead of it): the line says what the box
    // says, not that the device is awaited.
    QMetaObject::invokeMethod(this, [this, line = std::string(text)] {
      if (own_text_) ShowStatus(line.c_str());
    }, Qt::QueuedConnection);
    ShowAppMessageBox(text);
  });
  // Queued behind every notification the worker posted before it ended.
  options.on_ended = [this, attempt, box](UpgradeReport report) {
    if (box->shown_at) report.elapsed -= std::chrono::steady_clock::now() - *box->shown_at;
    QMetaObject::invokeMethod(this, [this, attempt, report, text = box->text] {
      const journal::JournalEntry entry = attempt->Finish(report, text.empty() ? run_status_ : text);
      // A run that ended before any notification leaves its reason on the
      // status line, not our own text, and it ended in failure.
      if (own_text_) {
        own_text_ = false;
        ShowStatus(entry.status.c_str());
        if (report.outcome != UpgradeOutcome::Cancelled) AnnounceEnd(true);
      }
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
  own_text_ = true;
  ShowStatus(kTextReading);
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

void CFirmwareUpgradeDlg::NotifyTarget::EnableControl(int id, bool enable) {
  dialog_.EnableDlgItem(id, enable);
  if (id == IDOK) dialog_.LockForm(!enable);  // the form follows the Upgrade button
}

void CFirmwareUpgradeDlg::LockForm(bool locked) {
  for (const Field& field : kFields) Edit(field.id)->setReadOnly(locked);
  EnableDlgItem(IDC_BROWSE, !locked);
}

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
  // The name first: it is what assistive technology hears change.
  status_whole_ = fitted.whole.isEmpty() ? fitted.shown : fitted.whole;
  line->setAccessibleName(status_whole_);
  SetDlgItemText(IDC_STATUS, fitted.shown.toUtf8().constData());
  line->setToolTip(ToolTipText(fitted.whole));
  emit StatusChanged(status_whole_);
}

void CFirmwareUpgradeDlg::AnnounceEnd(bool failed) {
  Announce(Label(IDC_STATUS), failed ? tr("Upgrade failed: %1").arg(status_whole_) : status_whole_, failed);
}

void CFirmwareUpgradeDlg::NotifyTarget::SetProgressPos(int id, std::int32_t pos) { dialog_.SetProgressPos(id, pos); }

long CFirmwareUpgradeDlg::OnUpgradeNotify(std::uint32_t code) {
  own_text_ = false;
  const long result = zelquist::OnUpgradeNotify(notify_target_, code);
  if (const RunEnd* end = RunEndOf(code)) AnnounceEnd(end->failed);
  return result;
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

bool CFirmwareUpgradeDlg::eventFilter(QObject* watched, QEvent* event) {
  QLabel* line = Label(IDC_STATUS);
  if (watched != line) return TemplateDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
      // Ctrl+C on the line copies its whole text, also where it is shown
      // shortened.
      if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        if (event->type() == QEvent::KeyPress) QGuiApplication::clipboard()->setText(status_whole_);
        event->accept();
        return true;
      }
      break;
    case QEvent::KeyRelease: {
      // The whole text of a shortened line, when Tab has brought the focus
      // here or Space asks for it: shown at the key's release, since a
      // tooltip goes away at the next key event.
      const auto* key = static_cast<QKeyEvent*>(event);
      const bool asked = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab || key->key() == Qt::Key_Space;
      if (asked && !key->isAutoRepeat() && !line->toolTip().isEmpty())
        QToolTip::showText(line->mapToGlobal(QPoint(0, line->height())), line->toolTip(), line);
      break;
    }
    case QEvent::FocusIn:
    case QEvent::FocusOut: {
      // The line shows that it has the focus.
      const bool focused = event->type() == QEvent::FocusIn;
      line->setAutoFillBackground(focused);
      line->setBackgroundRole(focused ? QPalette::Highlight : QPalette::Window);
      line->setForegroundRole(focused ? QPalette::HighlightedText : QPalette::WindowText);
      break;
    }
    default: break;
  }
  return false;
}


}  // namespace zelquist
