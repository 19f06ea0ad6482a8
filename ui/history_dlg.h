// SPDX-License-Identifier: MIT
// The upgrade history: the journal as a read-only table, newest first.
// Rows can be selected; Ctrl+C copies the selected rows as text, one line
// each with a tab between the columns.
#pragma once

#include <QDialog>

class QTableWidget;

namespace zelquist {

class CHistoryDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CHistoryDlg(QWidget* parent = nullptr);
  // Runs the window modally, centred over its parent.
  int DoModal();

  QTableWidget* Table() const { return table_; }
  // The selected rows as copied: top to bottom, tab-separated.
  QString SelectedRowsText() const;
  void CopySelectedRows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTableWidget* table_;
};

}  // namespace zelquist
