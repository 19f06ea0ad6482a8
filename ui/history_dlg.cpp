// SPDX-License-Identifier: MIT
#include "ui/history_dlg.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "journal/display_text.h"
#include "journal/journal.h"

namespace zelquist {

namespace {

QString Shown(const std::string& text) { return QString::fromStdString(journal::EscapeForTerminal(text)); }

// One column: its heading and what it shows of an entry.
struct Column {
  const char* heading;
  QString (*cell)(const journal::JournalEntry& e);
};

const Column kColumns[] = {
    {"Start (UTC)", [](const journal::JournalEntry& e) { return Shown(e.start); }},
    {"Program", [](const journal::JournalEntry& e) { return Shown(e.program); }},
    {"Device", [](const journal::JournalEntry& e) { return Shown(e.device); }},
    {"Result", [](const journal::JournalEntry& e) { return Shown(e.result); }},
    {"Status", [](const journal::JournalEntry& e) { return Shown(e.status); }},
    {"Seconds", [](const journal::JournalEntry& e) { return QString::number(e.seconds, 'f', 1); }},
    {"Retries", [](const journal::JournalEntry& e) { return QString::number(e.retries); }},
    {"Bytes", [](const journal::JournalEntry& e) { return e.bytes ? QString::number(*e.bytes) : QString(); }},
    {"SHA-256", [](const journal::JournalEntry& e) { return e.sha256 ? Shown(*e.sha256) : QString(); }},
    {"Image", [](const journal::JournalEntry& e) { return Shown(e.image); }},
    {"Exit", [](const journal::JournalEntry& e) { return QString::number(e.exit); }},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

}  // namespace

CHistoryDlg::CHistoryDlg(QWidget* parent) : QDialog(parent), table_(new QTableWidget(this)) {
  setWindowTitle(tr("Upgrade History"));
  const std::vector<journal::JournalEntry> entries = journal::ReadJournal().entries;
  table_->setColumnCount(kColumnCount);
  for (int c = 0; c < kColumnCount; ++c)
    table_->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(kColumns[c].heading)));
  table_->setRowCount(static_cast<int>(entries.size()));
  int row = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row)  // newest first
    for (int c = 0; c < kColumnCount; ++c) table_->setItem(row, c, new QTableWidgetItem(kColumns[c].cell(*it)));
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->resizeColumnsToContents();
  table_->installEventFilter(this);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  layout->addWidget(buttons);
  resize(900, 400);
}

int CHistoryDlg::DoModal() { return exec(); }

QString CHistoryDlg::SelectedRowsText() const {
  std::set<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedIndexes()) rows.insert(index.row());
  QStringList lines;
  for (int row : rows) {
    QStringList cells;
    for (int c = 0; c < kColumnCount; ++c) cells << table_->item(row, c)->text();
    lines << cells.join('\t');
  }
  return lines.isEmpty() ? QString() : lines.join('\n') + '\n';
}

void CHistoryDlg::CopySelectedRows() const {
  const QString text = SelectedRowsText();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

bool CHistoryDlg::eventFilter(QObject* watched, QEvent* event) {
  // The table would copy only its current cell: whole rows are copied here.
  if (watched == table_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    if (event->type() == QEvent::KeyPress) CopySelectedRows();
    event->accept();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace zelquist
