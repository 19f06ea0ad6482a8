// SPDX-License-Identifier: MIT
// The upgrade dialog: the device address, password and image, the Upgrade
// and Close buttons, a status line and a progress bar. It keeps no upgrade
// state of its own: it fills the upgrade record, starts the worker, and
// learns of the upgrade only through posted notifications.
#pragma once

#include <QIcon>

#include "engine/control_ids.h"
#include "engine/notify_effects.h"
#include "engine/upgrade_job.h"
#include "ui/template_dialog.h"

class QMenu;

namespace zelquist {

class CFirmwareUpgradeDlg : public TemplateDialog {
  Q_OBJECT

 public:
  explicit CFirmwareUpgradeDlg(QWidget* parent = nullptr);
  ~CFirmwareUpgradeDlg() override;

  // Runs the dialog modally until it closes.
  int DoModal();

  void OnInitDialog();
  void OnOK();
  void OnBrowse();
  long OnUpgradeNotify(std::uint32_t code);
  void OnSysCommand(unsigned command);

  // The window menu: the system's commands, the About item, the history.
  QMenu* SystemMenu() const { return system_menu_; }
  // The whole status text (escaped), also where the line shows it shortened.
  QString StatusText() const { return status_whole_; }

  // Test seam: answers the file dialog's question (the folder it opens in
  // and its name filter) instead of showing one.
  using FileDialogAnswer = std::function<QString(const QString& folder, const QString& filter)>;
  void SetFileDialogAnswer(FileDialogAnswer answer) { file_dialog_answer_ = std::move(answer); }

 public slots:
  void reject() override;

 signals:
  // The worker has ended: its last notification has been handled.
  void WorkerEnded();
  // The status line has a new text (the whole text, escaped).
  void StatusChanged(const QString& whole);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // The dialog as the worker sees it (where notifications are posted) and
  // as the notification effects see it (the controls they change).
  class NotifyTarget : public NotifyWindow, public DialogControls {
   public:
    explicit NotifyTarget(CFirmwareUpgradeDlg& dialog) : dialog_(dialog) {}
    // Worker side: queued, handled in order on the user-interface thread.
    void Post(std::uint32_t code) override;
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const char* text) override;
    void SetProgressPos(int id, std::int32_t pos) override;

   private:
    CFirmwareUpgradeDlg& dialog_;
  };

  struct RunBox;
  bool MayClose() const;
  void StopWorker();
  // The status line as drawn: see ui/status_line.h.
  void ShowStatus(const char* text);
  // Says how the run ended to assistive technology, from the status line.
  void AnnounceEnd(bool failed);
  // While the image is being written the form shows what is being written:
  // the fields are read-only and "..." is off.
  void LockForm(bool locked);

  QIcon m_hAppIcon;
  QMenu* system_menu_ = nullptr;
  int runs_not_ended_ = 0;  // started here, their end not yet handled
  bool closing_ = false;
  FileDialogAnswer file_dialog_answer_;
  QString browse_folder_;   // where the file dialog was last left
  std::string run_status_;  // the last status text of the run in progress
  QString status_whole_;    // the status line's whole text
  // The line shows our own text of a run started here that has had no
  // notification yet.
  bool own_text_ = false;
  bool journal_warned_ = false;  // a journal that cannot be kept is said once
  NotifyTarget notify_target_{*this};
};

}  // namespace zelquist
