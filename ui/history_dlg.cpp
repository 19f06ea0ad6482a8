// SPDX-License-Identifier: MIT
#include "ui/history_dlg.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <set>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "ui/elided_label.h"
#include "ui/template_dialog.h"

namespace zelquist {

namespace {

// What an item keeps besides its shown text: the value it sorts by and
// the text Ctrl+C copies.
constexpr int kSortRole = Qt::UserRole;
constexpr int kCopyRole = Qt::UserRole + 1;

// No column starts wider than this many average characters: a long status
// or path is shortened on the screen, not the window widened.
constexpr int kWidestColumnChars = 48;
constexpr QSize kPreferredSize(900, 400);

QString Shown(const std::string& text) { return QString::fromStdString(journal::EscapeForTerminal(text)); }

// One cell: the text shown, what it sorts by (a number sorts as one), what
// is copied (by default the text shown) and its tooltip.
struct Cell {
  QString text;
  QVariant sort_key;
  QString copy;
  QString tooltip;
  Qt::Alignment align = Qt::AlignLeft;  // numbers line up on the right
};

Cell TextCell(const std::string& text) {
  const QString shown = Shown(text);
  return {shown, shown, shown, {}};
}

Cell NumberCell(double value, const QString& text) { return {text, value, text, {}, Qt::AlignRight}; }

// The start as local time; the UTC form the journal holds is the tooltip
// and what is copied, and sorts.
Cell TimeCell(const std::string& utc) {
  const QString written = Shown(utc);
  const QDateTime when = QDateTime::fromString(written, Qt::ISODate);
  const QString local = when.isValid() ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : written;
  return {local, written, written, written};
}

struct Column {
  const char* heading;  // as shown; as copied, the time's is "Time (UTC)"
  Cell (*cell)(const journal::JournalEntry& e);
  bool filtered;  // the filter field looks in it
};

// In the order an engineer reads an attempt; the fingerprint last.
const Column kColumns[] = {
    {"Time (local)", [](const journal::JournalEntry& e) { return TimeCell(e.start); }, false},
    {"Device", [](const journal::JournalEntry& e) { return TextCell(e.device); }, true},
    {"Result", [](const journal::JournalEntry& e) { return TextCell(e.result); }, true},
    {"Status", [](const journal::JournalEntry& e) { return TextCell(e.status); }, true},
    {"Image", [](const journal::JournalEntry& e) { return TextCell(e.image); }, true},
    {"Seconds",
     [](const journal::JournalEntry& e) { return NumberCell(e.seconds, QString::number(e.seconds, 'f', 1)); }, false},
    {"Retries", [](const journal::JournalEntry& e) { return NumberCell(e.retries, QString::number(e.retries)); },
     false},
    {"Bytes",
     [](const journal::JournalEntry& e) {
       return e.bytes ? NumberCell(static_cast<double>(*e.bytes), QString::number(*e.bytes)) : NumberCell(-1, {});
     },
     false},
    // Who made it ("alice (as root)" under sudo); empty on older lines.
    {"Operator",
     [](const journal::JournalEntry& e) { return TextCell(journal::OperatorText(e.operator_name, e.account)); }, true},
    {"Program", [](const journal::JournalEntry& e) { return TextCell(e.program); }, false},
    {"Exit", [](const journal::JournalEntry& e) { return NumberCell(e.exit, QString::number(e.exit)); }, false},
    {"SHA-256", [](const journal::JournalEntry& e) { return e.sha256 ? TextCell(*e.sha256) : TextCell({}); }, false},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

// Sorts by its key: numbers as numbers, texts as texts.
class HistoryItem : public QTableWidgetItem {
 public:
  explicit HistoryItem(const Cell& cell) : QTableWidgetItem(cell.text) {
    setData(kSortRole, cell.sort_key);
    setData(kCopyRole, cell.copy);
    setTextAlignment(cell.align | Qt::AlignVCenter);
    if (!cell.tooltip.isEmpty()) setToolTip(ToolTipText(cell.tooltip));
  }
  bool operator<(const QTableWidgetItem& other) const override {
    const QVariant mine = data(kSortRole), theirs = other.data(kSortRole);
    if (mine.typeId() == QMetaType::Double && theirs.typeId() == QMetaType::Double)
      return mine.toDouble() < theirs.toDouble();
    return mine.toString() < theirs.toString();
  }
};

QString UnreadText(std::size_t lines, const std::string& path) {
  const QString where = Shown(path);
  return lines == 1 ? CHistoryDlg::tr("1 line of %1 could not be read").arg(where)
                    : CHistoryDlg::tr("%1 lines of %2 could not be read").arg(lines).arg(where);
}

}  // namespace

CHistoryDlg::CHistoryDlg(QWidget* parent)
    : QDialog(parent),
      filter_(new QLineEdit(this)),
      table_(new QTableWidget(this)),
      empty_note_(new QLabel(tr("No upgrades recorded yet"), this)),
      no_match_note_(new QLabel(tr("No matching upgrades"), this)),
      unread_note_(new ElidedLabel(this)) {
  setWindowTitle(tr("Upgrade History"));
  const journal::JournalRead read = journal::ReadJournal();
  const std::vector<journal::JournalEntry>& entries = read.entries;
  const std::size_t unreadable = static_cast<std::size_t>(read.unreadable);

  filter_->setPlaceholderText(tr("Filter by device, image, result, status or operator"));
  filter_->setAccessibleName(tr("Filter"));
  filter_->setAccessibleDescription(filter_->placeholderText());
  table_->setAccessibleName(tr("Upgrade attempts"));
  table_->setAccessibleDescription(
      tr("Newest first. Alt+Up and Alt+Down sort by the current column; Ctrl+C copies the selected rows."));
  filter_->setClearButtonEnabled(true);
  connect(filter_, &QLineEdit::textChanged, this, &CHistoryDlg::ApplyFilter);

  table_->setColumnCount(kColumnCount);
  for (int c = 0; c < kColumnCount; ++c)
    table_->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(kColumns[c].heading)));
  table_->setRowCount(static_cast<int>(entries.size()));
  int row = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row)  // newest first
    for (int c = 0; c < kColumnCount; ++c) table_->setItem(row, c, new HistoryItem(kColumns[c].cell(*it)));
  // A number column's heading stands over its numbers, on the right.
  for (int c = 0; c < kColumnCount && table_->rowCount() > 0; ++c)
    table_->horizontalHeaderItem(c)->setTextAlignment(Qt::Alignment(table_->item(0, c)->textAlignment()));
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setWordWrap(false);  // one line a row: a long cell ends in an ellipsis
  table_->setTextElideMode(Qt::ElideRight);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Newest first; the sort is stable, so attempts of the same second keep
  // the journal's order.
  table_->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
  table_->setSortingEnabled(true);
  table_->resizeColumnsToContents();
  const QFontMetrics metrics(table_->font());
  const int widest = metrics.averageCharWidth() * kWidestColumnChars;
  for (int c = 0; c < kColumnCount; ++c) {
    if (table_->columnWidth(c) <= widest) continue;
    table_->setColumnWidth(c, widest);
    // What the narrower column cuts is in the cell's tooltip.
    for (int r = 0; r < table_->rowCount(); ++r) {
      QTableWidgetItem* item = table_->item(r, c);
      if (item->toolTip().isEmpty() && metrics.horizontalAdvance(item->text()) > widest)
        item->setToolTip(ToolTipText(item->text()));
    }
  }
  table_->installEventFilter(this);
  // The headings sort by mouse; from the keyboard, the current cell's
  // column sorts (also from the table's context menu, the Menu key).
  const struct {
    const char* text;
    QKeySequence key;
    Qt::SortOrder order;
  } sorts[] = {{"Sort &Ascending by This Column", QKeySequence(Qt::ALT | Qt::Key_Up), Qt::AscendingOrder},
               {"Sort &Descending by This Column", QKeySequence(Qt::ALT | Qt::Key_Down), Qt::DescendingOrder}};
  for (const auto& sort : sorts) {
    auto* action = new QAction(tr(sort.text), table_);
    action->setShortcut(sort.key);
    action->setShortcutContext(Qt::WidgetShortcut);
    connect(action, &QAction::triggered, this, [this, order = sort.order] {
      table_->sortItems(std::max(0, table_->currentColumn()), order);
      table_->scrollTo(table_->currentIndex());
    });
    table_->addAction(action);
  }
  table_->setContextMenuPolicy(Qt::ActionsContextMenu);

  empty_note_->setAlignment(Qt::AlignCenter);
  empty_note_->setVisible(entries.empty());
  no_match_note_->setAlignment(Qt::AlignCenter);
  no_match_note_->hide();
  table_->setVisible(!entries.empty());
  filter_->setVisible(!entries.empty());
  // A journal that could not be used at all says why; otherwise the lines
  // it could not read are counted.
  const QString note = !read.problem.empty() ? Shown(read.problem)
                       : unreadable > 0      ? UnreadText(unreadable, journal::JournalPath())
                                             : QString();
  unread_note_->setVisible(!note.isEmpty());
  unread_note_->setText(note);
  unread_note_->setTextFormat(Qt::PlainText);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(filter_);
  layout->addWidget(empty_note_);
  layout->addWidget(no_match_note_);
  layout->addWidget(table_, 1);
  layout->addWidget(unread_note_);
  layout->addWidget(buttons);
  resize(kPreferredSize);
}

int CHistoryDlg::DoModal() {
  FitOnScreen();
  return exec();
}

void CHistoryDlg::FitOnScreen() {
  QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The frame the window manager adds is not known before the window is
  // shown: until then room is kept for a title bar and borders.
  const QMargins known = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const QMargins frame = known.isNull() ? QMargins(8, 32, 8, 8) : known;
  const QSize room = area.size().shrunkBy(frame);
  resize(kPreferredSize.boundedTo(room).expandedTo(minimumSizeHint().boundedTo(room)));
  // Centred over the parent, then moved into the area; move() places the
  // frame's corner.
  QRect placed(QPoint(), size().grownBy(frame));
  placed.moveCenter(parentWidget() ? parentWidget()->window()->frameGeometry().center() : area.center());
  placed.moveLeft(std::clamp(placed.left(), area.left(), std::max(area.left(), area.x() + area.width() - placed.width())));
  placed.moveTop(std::clamp(placed.top(), area.top(), std::max(area.top(), area.y() + area.height() - placed.height())));
  move(placed.topLeft());
}

void CHistoryDlg::ApplyFilter(const QString& text) {
  const QString wanted = text.trimmed();
  bool any = false;
  for (int r = 0; r < table_->rowCount(); ++r) {
    bool match = wanted.isEmpty();
    for (int c = 0; c < kColumnCount && !match; ++c)
      match = kColumns[c].filtered && table_->item(r, c)->text().contains(wanted, Qt::CaseInsensitive);
    table_->setRowHidden(r, !match);
    any |= match;
  }
  no_match_note_->setVisible(!any);
}

QString CHistoryDlg::SelectedRowsText() const {
  std::set<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedIndexes())
    if (!table_->isRowHidden(index.row())) rows.insert(index.row());
  if (rows.empty()) return {};
  QStringList headings;
  for (const Column& column : kColumns) headings << QString::fromUtf8(column.heading);
  headings[0] = tr("Time (UTC)");  // copied as the journal holds it
  QStringList lines{headings.join('\t')};
  for (int row : rows) {
    QStringList cells;
    for (int c = 0; c < kColumnCount; ++c) cells << table_->item(row, c)->data(kCopyRole).toString();
    lines << cells.join('\t');
  }
  return lines.join('\n') + '\n';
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
