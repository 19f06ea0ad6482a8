// SPDX-License-Identifier: MIT
// The upgrade history window over a journal of this test's own, on the
// offscreen platform (TZ two hours east of UTC; once more at twice the
// scale, where only the screen test runs).
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <cstdlib>

#include "journal/journal.h"
#include "tests/scratch_files.h"
#include "ui/elided_label.h"
#include "ui/history_dlg.h"
#include "ui/template_dialog.h"

using namespace zelquist;
using namespace zelquist::testing;

namespace {

enum Column { kTime, kDevice, kResult, kStatus, kImage, kSeconds, kRetries, kBytes, kOperator };

journal::JournalEntry Entry(const char* device, const char* start, std::string status, double seconds,
                            const char* result = "failed") {
  journal::JournalEntry e;
  e.start = start;
  e.program = "zelquist";
  e.operator_name = "carol";  // whoever runs the test
  e.account.clear();
  e.device = device;
  e.image = std::string("/fw/") + device + ".img";
  e.result = result;
  e.exit = 4;
  e.status = std::move(status);
  e.seconds = seconds;
  return e;
}

QStringList ColumnTexts(const QTableWidget* table, int column, bool visible_only = false) {
  QStringList texts;
  for (int row = 0; row < table->rowCount(); ++row)
    if (!visible_only || !table->isRowHidden(row)) texts << table->item(row, column)->text();
  return texts;
}

}  // namespace

class HistoryDialogTest : public QObject {
  Q_OBJECT

  std::string folder_;

  void Write(const std::vector<journal::JournalEntry>& entries, const std::string& extra = {}) {
    std::string error;
    for (const journal::JournalEntry& e : entries) QVERIFY2(journal::AppendJournal(e, error), error.c_str());
    if (!extra.empty()) WriteFile(journal::JournalPath(), ReadFile(journal::JournalPath()) + extra);
  }

 private slots:
  void init() {
    folder_ = MakeScratchDir("history");
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
  }
  void cleanup() { RemoveTree(folder_); }

  void showsEveryEntryEscapedNewestFirst() {
    Write({Entry("10.0.0.1", "2024-05-01T10:00:00Z", "Upgrade successfully.", 6.2, "upgraded"),
           Entry("10.0.0.2", "2024-05-01T10:00:00Z",
                 "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\x8f\xd8\x9c\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xae" "d", 1)});
    CHistoryDlg history;
    QTableWidget* table = history.Table();
    QCOMPARE(ColumnTexts(table, kDevice), (QStringList{"10.0.0.2", "10.0.0.1"}));
    QCOMPARE(table->horizontalHeaderItem(kTime)->text(), QStringLiteral("Time (local)"));
    QCOMPARE(table->horizontalHeaderItem(table->columnCount() - 1)->text(), QStringLiteral("SHA-256"));
    QCOMPARE(table->item(0, kStatus)->text(),
             QStringLiteral("a\\u2028b\\u2029c\\u200f\\u061c\\u200b\\ufeff\\u202ed"));
    // Local time (TZ is two hours east), UTC in the tooltip.
    QCOMPARE(table->item(0, kTime)->text(), QStringLiteral("2024-05-01 12:00:00"));
    QCOMPARE(table->item(0, kTime)->toolTip(), QStringLiteral("2024-05-01T10:00:00Z"));
    QVERIFY(history.EmptyNote()->isHidden());
    QVERIFY(history.UnreadNote()->isHidden());
    // Numbers line up on the right, under a heading on the right; texts on
    // the left.
    for (int column : {kSeconds, kDevice}) {
      const Qt::Alignment side = column == kSeconds ? Qt::AlignRight : Qt::AlignLeft;
      QCOMPARE(Qt::Alignment(table->item(0, column)->textAlignment()) & Qt::AlignHorizontal_Mask, side);
      QCOMPARE(Qt::Alignment(table->horizontalHeaderItem(column)->textAlignment()) & Qt::AlignHorizontal_Mask, side);
    }
    // What assistive technology reads for the filter and the table.
    const struct {
      QWidget* widget;
      const char* name;
    } named[] = {{history.Filter(), "Filter"}, {table, "Upgrade attempts"}};
    for (const auto& n : named) {
      QAccessibleInterface* control = QAccessible::queryAccessibleInterface(n.widget);
      QCOMPARE(control->text(QAccessible::Name), QString(n.name));
      QVERIFY(!control->text(QAccessible::Description).isEmpty());
    }
  }

  // A long status is shortened on the screen, not the window widened; the
  // whole text is in the tooltip and in what Ctrl+C copies.
  void longCellsAreElidedAndCopiedWhole() {
    // Markup and '&' are text here too, in the cell and in its tooltip.
    const std::string status = "<b>R&amp;D</b> & " + std::string(600, 's') + "  retry 3/3";
    Write({Entry("10.0.0.1", "2024-05-01T10:00:00Z", status, 15)});
    CHistoryDlg history;
    history.show();
    QTableWidget* table = history.Table();
    QTableWidgetItem* cell = table->item(0, kStatus);
    QCOMPARE(cell->text(), QString::fromStdString(status));
    QVERIFY(table->columnWidth(kStatus) < QFontMetrics(table->font()).horizontalAdvance(cell->text()) / 4);
    QCOMPARE(ToolTipShown(cell->toolTip()), cell->text());
    QVERIFY(!table->wordWrap());
    QCOMPARE(table->textElideMode(), Qt::ElideRight);
    table->selectRow(0);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QGuiApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("Time (UTC)\tDevice\tResult\tStatus\tImage\tSeconds\tRetries\tBytes\tOperator\t"
                                      "Program\tExit\tSHA-256"));
    QCOMPARE(lines[1].section('\t', 0, 3),
             QStringLiteral("2024-05-01T10:00:00Z\t10.0.0.1\tfailed\t") + QString::fromStdString(status));
  }

  // A click on a heading sorts by that column, and so do Alt+Up
  // (ascending) and Alt+Down (descending) in the current cell's column;
  // numbers sort as numbers.
  void headingOrKeySorts_data() {
    QTest::addColumn<bool>("keyboard");
    QTest::newRow("mouse") << false;
    QTest::newRow("keyboard") << true;
  }
  void headingOrKeySorts() {
    QFETCH(bool, keyboard);
    Write({Entry("10.0.0.2", "2024-05-01T10:00:02Z", "b", 100), Entry("10.0.0.10", "2024-05-01T10:00:01Z", "a", 9.5),
           Entry("10.0.0.3", "2024-05-01T10:00:03Z", "c", 15)});
    CHistoryDlg history;
    history.show();
    QVERIFY(QTest::qWaitForWindowActive(&history));
    QTableWidget* table = history.Table();
    QCOMPARE(ColumnTexts(table, kDevice), (QStringList{"10.0.0.3", "10.0.0.2", "10.0.0.10"}));
    QHeaderView* header = table->horizontalHeader();
    // The mouse turns the order at each click; the keys name it.
    const auto sort = [&](int column, Qt::SortOrder order) {
      if (keyboard) {
        table->setFocus();
        table->setCurrentCell(1, column);
        QTest::keyClick(table, order == Qt::AscendingOrder ? Qt::Key_Up : Qt::Key_Down, Qt::AltModifier);
      } else {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                                 header->height() / 2));
      }
    };
    sort(kSeconds, Qt::AscendingOrder);
    QCOMPARE(ColumnTexts(table, kSeconds), (QStringList{"9.5", "15.0", "100.0"}));
    sort(kSeconds, Qt::DescendingOrder);
    QCOMPARE(ColumnTexts(table, kSeconds), (QStringList{"100.0", "15.0", "9.5"}));
    sort(kStatus, Qt::AscendingOrder);
    QCOMPARE(ColumnTexts(table, kStatus), (QStringList{"a", "b", "c"}));
    QCOMPARE(header->sortIndicatorSection(), int(kStatus));  // the heading shows the order either way
  }

  void filterMatchesDeviceImageResultOrStatus_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("devices");
    QTest::newRow("device") << "10.0.0.2" << QStringList{"10.0.0.2"};
    QTest::newRow("result, any case") << "UPGRADED" << QStringList{"10.0.0.1"};
    QTest::newRow("status") << "locked" << QStringList{"10.0.0.3", "10.0.0.2"};
    QTest::newRow("image") << "/fw/10.0.0.3" << QStringList{"10.0.0.3"};
    QTest::newRow("program is not searched") << "zelquist" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{"10.0.0.3", "10.0.0.2", "10.0.0.1"};
  }
  void filterMatchesDeviceImageResultOrStatus() {
    QFETCH(QString, filter);
    QFETCH(QStringList, devices);
    Write({Entry("10.0.0.1", "2024-05-01T10:00:01Z", "Upgrade successfully.", 6, "upgraded"),
           Entry("10.0.0.2", "2024-05-01T10:00:02Z", "Flash locked", 1),
           Entry("10.0.0.3", "2024-05-01T10:00:03Z", "flash LOCKED", 1)});
    CHistoryDlg history;
    QTest::keyClicks(history.Filter(), filter);
    QCOMPARE(ColumnTexts(history.Table(), kDevice, true), devices);
    // A filter that keeps nothing says so.
    QCOMPARE(!history.NoMatchNote()->isHidden(), devices.isEmpty());
    if (devices.isEmpty()) QCOMPARE(history.NoMatchNote()->text(), QStringLiteral("No matching upgrades"));
  }

  // Who made each attempt, through sudo too; a line from before operators
  // were kept has an empty cell. The filter looks in it.
  void operatorColumnShowsWhoDidIt() {
    journal::JournalEntry by_sudo = Entry("10.0.0.1", "2024-05-01T10:00:01Z", "Upgrade successfully.", 6, "upgraded");
    by_sudo.operator_name = "alice";
    by_sudo.account = "root";
    journal::JournalEntry plain = Entry("10.0.0.2", "2024-05-01T10:00:02Z", "Flash locked", 1);
    plain.operator_name = "bob";
    nlohmann::json old = nlohmann::json::parse(journal::JsonLine(Entry("10.0.0.3", "2024-05-01T10:00:03Z", "x", 1)));
    old.erase("operator");
    Write({by_sudo, plain}, old.dump() + "\n");
    CHistoryDlg history;
    QTableWidget* table = history.Table();
    QCOMPARE(table->horizontalHeaderItem(kOperator)->text(), QStringLiteral("Operator"));
    QCOMPARE(ColumnTexts(table, kOperator), (QStringList{"", "bob", "alice (as root)"}));
    QVERIFY(history.UnreadNote()->isHidden());
    QTest::keyClicks(history.Filter(), "ALICE");
    QCOMPARE(ColumnTexts(table, kDevice, true), QStringList{"10.0.0.1"});
  }

  void emptyJournalSaysSo() {
    CHistoryDlg history;
    history.show();
    QVERIFY(history.EmptyNote()->isVisible());
    QCOMPARE(history.EmptyNote()->text(), QStringLiteral("No upgrades recorded yet"));
    QVERIFY(history.UnreadNote()->isHidden());
  }

  // Lines that are no entry are counted under the table; entries a little
  // off (a whole number as 4.0, a stray byte that is no UTF-8) are read.
  void unreadableLinesAreCounted() {
    Write({Entry("10.0.0.1", "2024-05-01T10:00:00Z", "first", 1)});
    std::string odd = journal::JsonLine(Entry("10.0.0.2", "2024-05-01T10:00:01Z", "odd \xff byte", 2));
    odd.replace(odd.find("\"exit\":4"), 8, "\"exit\":4.0");
    WriteFile(journal::JournalPath(), ReadFile(journal::JournalPath()) + odd + "not json\n\n{\"start\":5}\n");
    CHistoryDlg history;
    QCOMPARE(ColumnTexts(history.Table(), kDevice), (QStringList{"10.0.0.2", "10.0.0.1"}));
    QCOMPARE(history.Table()->item(0, kStatus)->text(), QStringLiteral("odd \\xff byte"));
    QVERIFY(!history.UnreadNote()->isHidden());
    QCOMPARE(history.UnreadNote()->text(),
             QString("2 lines of %1 could not be read").arg(QString::fromStdString(journal::JournalPath())));
  }

  // Under any scale, a parent anywhere, a journal deep in long folders
  // with lines that cannot be read: the window opens within the screen's
  // available area, its Close button on the screen; the path is shortened
  // on the screen and whole in the tooltip.
  void windowFitsTheScreen() {
    std::string state = folder_;
    for (int level = 0; level < 4; ++level) state += "/" + std::string(120, char('a' + level));
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    Write({Entry("10.0.0.1", "2024-05-01T10:00:00Z", std::string(250, 's'), 1)}, "not json\nnot json either\n");
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) QVERIFY(area.width() < 900);  // the case this run is for
    QWidget parent;
    parent.setGeometry(area.right() - 60, area.top() + 10, 50, 50);
    parent.show();
    QRect placed, button;
    QString shown, tooltip;
    QTimer::singleShot(100, [&] {
      auto* history = qobject_cast<CHistoryDlg*>(QApplication::activeModalWidget());
      QVERIFY(history);
      placed = history->frameGeometry();
      const QWidget* close = history->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
      button = QRect(close->mapToGlobal(QPoint(0, 0)), close->size());
      shown = history->UnreadNote()->ShownText();
      tooltip = ToolTipShown(history->UnreadNote()->toolTip());
      history->close();
    });
    CHistoryDlg history(&parent);
    history.DoModal();
    QVERIFY2(area.contains(placed), qPrintable(QString("%1,%2 %3x%4 in %5x%6")
                                                   .arg(placed.x()).arg(placed.y()).arg(placed.width())
                                                   .arg(placed.height()).arg(area.width()).arg(area.height())));
    QVERIFY(area.contains(button));
    const QString whole = QString("2 lines of %1 could not be read").arg(QString::fromStdString(journal::JournalPath()));
    QVERIFY2(shown.size() < whole.size() && shown.endsWith(" could not be read"), qPrintable(shown));
    QCOMPARE(tooltip, whole);
  }
};

QTEST_MAIN(HistoryDialogTest)
#include "history_dialog_test.moc"
