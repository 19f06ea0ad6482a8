// SPDX-License-Identifier: MIT
// The upgrade history: the journal as a read-only table, newest first,
// sortable by any column and filtered by device, image, result, status or
// operator.
// Text from outside (a device's status, a path) is shown escaped; long
// cells are shortened with the whole text in a tooltip. Ctrl+C copies the
// selected rows as text: a line of headings, then one line a row with a
// tab between the columns, times in UTC, every cell whole.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QTableWidget;

namespace zelquist {

class ElidedLabel;

class CHistoryDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CHistoryDlg(QWidget* parent = nullptr);
  // Runs the window modally, centred over its parent and within the
  // screen's available area.
  int DoModal();

  QTableWidget* Table() const { return table_; }
  QLineEdit* Filter() const { return filter_; }
  // "No upgrades recorded yet", shown when the journal holds no entry.
  QLabel* EmptyNote() const { return empty_note_; }
  // "No matching upgrades", shown when the filter keeps no row.
  QLabel* NoMatchNote() const { return no_match_note_; }
  // How many journal lines could not be read, or why the journal could not
  // be used; hidden when neither. One line, shortened in the middle.
  ElidedLabel* UnreadNote() const { return unread_note_; }
  // The selected rows as copied: headings, then the rows top to bottom.
  QString SelectedRowsText() const;
  void CopySelectedRows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyFilter(const QString& text);
  void FitOnScreen();

  QLineEdit* filter_;
  QTableWidget* table_;
  QLabel* empty_note_;
  QLabel* no_match_note_;
  ElidedLabel* unread_note_;
};

}  // namespace zelquist
