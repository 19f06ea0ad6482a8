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

class CFirmwareUpgradeDlg : public TemplateDialog, public NotifyWindow, public DialogControls {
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

  // Worker side: queued, handled in order on the user-interface thread.
  void Post(std::uint32_t code) override;

  // What notifications change.
  void EnableControl(int id, bool enable) override { EnableDlgItem(id, enable); }
  void SetControlText(int id, const char* text) override {
    if (id == IDC_STATUS) run_status_ = text;  // for the journal
    SetDlgItemText(id, text);
  }
  void SetProgressPos(int id, std::int32_t pos) override { TemplateDialog::SetProgressPos(id, pos); }

  // Test seam: the file dialog's answer, instead of showing one.
  void SetFileDialogAnswer(std::function<QString()> answer) { file_dialog_answer_ = std::move(answer); }

 public slots:
  void reject() override;

 signals:
  // The worker has ended: its last notification has been handled.
  void WorkerEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool MayClose() const;
  void StopWorker();

  QIcon m_hAppIcon;
  QMenu* system_menu_ = nullptr;
  int runs_not_ended_ = 0;  // started here, their end not yet handled
  bool closing_ = false;
  std::function<QString()> file_dialog_answer_;
  std::string run_status_;  // the last status text of the run in progress
};

}  // namespace zelquist
