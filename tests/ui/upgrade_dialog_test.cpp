// SPDX-License-Identifier: MIT
// The upgrade dialog on the offscreen platform, against a device on
// 127.0.0.1:69 of this test's own network namespace.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <sys/stat.h>

#ifdef ZELQUIST_ACCESSIBLE_EVENTS
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QtGui/private/qguiapplication_p.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/upgrade_job.h"
#include "engine/upgrade_worker.h"
#include "journal/image_digest.h"
#include "journal/journal.h"
#include "settings/settings.h"
#include "tests/child_process.h"
#include "tests/fake_device.h"
#include "tests/scratch_files.h"
#include "ui/about_box_dlg.h"
#include "ui/firmware_upgrade_dlg.h"
#include "ui/history_dlg.h"
#include "ui/message_boxes.h"
#include "ui/resource_ids.h"
#include "ui/template_dialog.h"

using namespace zelquist;
using namespace zelquist::testing;

namespace {

// What a label shows: its text as drawn, and the characters drawn
// underlined.
struct ShownText {
  QString text;
  QString underlined;
};

ShownText Shown(const QLabel* label) {
  QTextDocument document;
  if (label->textFormat() == Qt::PlainText)
    document.setPlainText(label->text());
  else
    document.setHtml(label->text());
  ShownText shown;
  shown.text = document.toPlainText();
  for (QTextCursor at(&document); !at.atEnd();) {
    at.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    if (at.charFormat().fontUnderline()) shown.underlined += at.selectedText();
    at.clearSelection();
  }
  return shown;
}

}  // namespace

// Accessibility events as assistive technology hears them: what, from
// which object, and the name or value read at that moment.
struct HeardEvent {
  QAccessible::Event type;
  QObject* object;
  QString said;
};
QList<HeardEvent>& Heard() {
  static QList<HeardEvent> heard;
  return heard;
}
void Hear(QAccessibleEvent* event) {
  QAccessibleInterface* source = event->accessibleInterface();
  QString said;
  if (event->type() == QAccessible::ValueChanged)
    said = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  else if (event->type() == QAccessible::Announcement)
    said = static_cast<QAccessibleAnnouncementEvent*>(event)->message();
#endif
  else if (source)
    said = source->text(QAccessible::Name);
  Heard().append({event->type(), event->object(), said});
}

// Records every change of a widget's enabled state.
class EnableLog : public QObject {
 public:
  explicit EnableLog(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange) states << widget_->isEnabled();
    return false;
  }
  QList<bool> states;

 private:
  QWidget* widget_;
};

class UpgradeDialogTest : public QObject {
  Q_OBJECT

 private:
  std::string folder_;
  QStringList boxes_;

  static QLineEdit* Edit(CFirmwareUpgradeDlg& d, int id) { return d.Edit(id); }
  static QPushButton* Button(CFirmwareUpgradeDlg& d, int id) { return d.Button(id); }
  static QLabel* StatusLine(CFirmwareUpgradeDlg& d) { return d.Label(IDC_STATUS); }
  static QString Status(CFirmwareUpgradeDlg& d) { return Shown(StatusLine(d)).text; }
  static int Progress(CFirmwareUpgradeDlg& d) {
    return d.ProgressBar(IDC_PROGRESS)->value();
  }
  std::string Image(std::size_t size) {
    const std::string path = folder_ + "/firmware.img";
    WriteFile(path, RandomBytes(size, 5));
    return path;
  }
  // As the program sets texts: past the edits' limits too.
  static void Fill(CFirmwareUpgradeDlg& d, const char* ip, const std::string& image, const char* password = "") {
    d.SetDlgItemText(IDC_SERVER_IP, ip);
    d.SetDlgItemText(IDC_PASSWORD, password);
    d.SetDlgItemText(IDC_IMAGE_FILE, image.c_str());
  }

 private slots:
  void init() {
    folder_ = MakeScratchDir("ui");
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    UpgradeJob.szTargetIp[0] = UpgradeJob.szTargetFile[0] = UpgradeJob.szPassword[0] = '\0';
    UpgradeJob.nRepeatTimes = DEFAULT_REPEAT_TIMES;
    SetStatusText("");
    SetAckTimeout(std::chrono::milliseconds(200));
    boxes_.clear();
    SetMessageBoxRecorder([this](const QString& caption, const QString& text) {
      QCOMPARE(caption, QStringLiteral("upgrade_dialog_test"));
      boxes_ << text;
    });
    InstallAppMessageBoxes();
  }

  void cleanup() {
    CancelUpgradeWorker();
    WaitUpgradeWorker();
    SetMessageBoxRecorder(nullptr);
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
    RemoveTree(folder_);
  }

  void controlsMatchTheTemplate() {
    CFirmwareUpgradeDlg d;
    QCOMPARE(d.windowTitle(), QStringLiteral("Upgrade Firmware 1.0"));
    QCOMPARE(d.font().pointSize(), 8);
    // Dialog units, worked out here from the dialog font's own metrics: a
    // horizontal unit is a quarter of the average width of the letters, a
    // vertical one an eighth of the line height.
    const QFontMetrics metrics(d.font());
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const double unit_x = ((letters / 26 + 1) / 2) / 4.0, unit_y = metrics.height() / 8.0;
    const auto pixels = [&](int x, int y, int cx, int cy) {
      return QRect(int(std::lround(x * unit_x)), int(std::lround(y * unit_y)), int(std::lround(cx * unit_x)),
                   int(std::lround(cy * unit_y)));
    };
    QCOMPARE(d.size(), pixels(0, 0, 260, 169).size());

    struct Expected {
      int id;
      const char* text;  // as shown
      QRect units;       // x, y, width, height in dialog units
    };
    const Expected expected[] = {
        {IDOK, "Upgrade", {51, 128, 50, 14}},
        {IDCANCEL, "Close", {157, 129, 50, 14}},
        {IDC_STATIC, "Server IP:", {23, 19, 38, 8}},
        {IDC_SERVER_IP, "", {73, 13, 123, 14}},
        {IDC_STATIC, "Password:", {25, 41, 35, 8}},
        {IDC_PASSWORD, "", {73, 38, 123, 14}},
        {IDC_STATIC, "File:", {28, 66, 32, 8}},
        {IDC_IMAGE_FILE, "", {74, 63, 123, 14}},
        {IDC_BROWSE, "...", {211, 63, 20, 16}},
        {IDC_PROGRESS, "", {29, 107, 174, 14}},
        {IDC_STATUS, "", {31, 92, 170, 10}},
    };
    QList<QWidget*> widgets;
    for (QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w->property("controlId").isValid()) widgets << w;
    QCOMPARE(widgets.size(), qsizetype(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const Expected& e = expected[i];
      QWidget* w = widgets[static_cast<qsizetype>(i)];
      const QRect& u = e.units;
      QCOMPARE(w->property("controlId").toInt(), e.id);
      QCOMPARE(w->geometry(), pixels(u.x(), u.y(), u.width(), u.height()));
      QVERIFY(d.rect().contains(w->geometry()));
      if (e.id != IDC_STATIC) QCOMPARE(d.GetDlgItem(e.id), w);
      if (auto* b = qobject_cast<QPushButton*>(w)) QCOMPARE(b->text(), QString(e.text));
      if (auto* l = qobject_cast<QLabel*>(w)) {
        QCOMPARE(Shown(l).text, QString(e.text));
        QVERIFY(Shown(l).underlined.isEmpty());  // no label has a mnemonic
      }
      if (auto* edit = qobject_cast<QLineEdit*>(w)) QVERIFY(edit->text().isEmpty());
    }
    // The template's uneven steps are kept: Close one unit below Upgrade,
    // the file edit one unit right of the other two.
    QVERIFY(d.GetDlgItem(IDCANCEL)->y() > d.GetDlgItem(IDOK)->y());
    QVERIFY(d.GetDlgItem(IDC_IMAGE_FILE)->x() > d.GetDlgItem(IDC_SERVER_IP)->x());
    QCOMPARE(d.GetDlgItem(IDC_PASSWORD)->x(), d.GetDlgItem(IDC_SERVER_IP)->x());
    QVERIFY(Button(d, IDOK)->isDefault());
    QCOMPARE(Edit(d, IDC_PASSWORD)->echoMode(), QLineEdit::Password);
    // Tab order: Upgrade, Close, the three edits, "...".
    const QList<int> order = {IDOK, IDCANCEL, IDC_SERVER_IP, IDC_PASSWORD, IDC_IMAGE_FILE, IDC_BROWSE};
    QWidget* at = d.GetDlgItem(order[0]);
    for (int id : order.mid(1)) {
      do at = at->nextInFocusChain(); while (!(at->focusPolicy() & Qt::TabFocus));
      QCOMPARE(at, d.GetDlgItem(id));
    }
    QCOMPARE(Progress(d), 0);
    QVERIFY(Status(d).isEmpty());
  }

  void labelsNameTheirEdits() {
    CFirmwareUpgradeDlg d;
    const struct {
      int id;
      const char* name;
    } edits[] = {{IDC_SERVER_IP, "Server IP:"}, {IDC_PASSWORD, "Password:"}, {IDC_IMAGE_FILE, "File:"}};
    for (const auto& e : edits) {
      QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(d.GetDlgItem(e.id));
      QVERIFY(edit);
      QCOMPARE(edit->text(QAccessible::Name), QString(e.name));
      const auto labels = edit->relations(QAccessible::Label);
      QCOMPARE(labels.size(), qsizetype(1));
      QCOMPARE(labels.front().first->text(QAccessible::Name), QString(e.name));
    }
  }

  void rejectedAddressesStartNothing_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("kept");  // what szTargetIp holds afterwards
    QTest::newRow("zero") << "0.0.0.0" << "0.0.0.0";
    QTest::newRow("broadcast") << "255.255.255.255" << "255.255.255.255";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("no address") << "abc" << "abc";
    // Short forms would send the password to another host on a typo.
    QTest::newRow("short form 127.1") << "127.1" << "127.1";
    QTest::newRow("short form 1.2.3") << "1.2.3" << "1.2.3";
    // Not cut to a valid-looking start: the field keeps what it held.
    QTest::newRow("past the field") << "10.0.0.1" + QString(300, ' ') << "10.9.9.9";
  }
  void rejectedAddressesStartNothing() {
    QFETCH(QString, ip);
    QFETCH(QString, kept);
    std::strcpy(UpgradeJob.szTargetIp, "10.9.9.9");
    std::strcpy(UpgradeJob.szPassword, "old password");
    std::strcpy(UpgradeJob.szTargetFile, "/old/image.img");
    CFirmwareUpgradeDlg d;
    Fill(d, ip.toUtf8().constData(), Image(100), "new");
    QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
    QCOMPARE(boxes_, QStringList{"Invalid IP Address"});
    QVERIFY(!UpgradeWorkerRunning());
    QCOMPARE(QString(UpgradeJob.szTargetIp), kept);
    QCOMPARE(QString(UpgradeJob.szPassword), QStringLiteral("old password"));
    QCOMPARE(QString(UpgradeJob.szTargetFile), QStringLiteral("/old/image.img"));
  }

  void fourPartAddressIsAccepted() {
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", folder_ + "/missing.img");
    QTest::keyClick(Edit(d, IDC_SERVER_IP), Qt::Key_Return);  // Enter in an edit presses Upgrade
    QTRY_COMPARE(boxes_, QStringList{"File open error"});  // the worker ran: the address passed
    QCOMPARE(QString(UpgradeJob.szTargetIp), QStringLiteral("127.0.0.1"));
  }

  // The dialog takes only an image its user may change: a write-protected
  // one is refused before anything is sent, even for root (zelquist-cli
  // sends it).
  void writeProtectedImageIsRefused() {
    FakeDevice device(AckEverything, TFTP_PORT);
    const std::string image = Image(1000);
    QCOMPARE(::chmod(image.c_str(), 0444), 0);
    CFirmwareUpgradeDlg d;
    Fill(d, "127.0.0.1", image, "pw");
    d.OnOK();
    QTRY_COMPARE(boxes_, QStringList{"File open error"});
    QTRY_VERIFY(!UpgradeWorkerRunning());
    QVERIFY(device.Packets().empty());
  }

  // The limits count bytes of the text as stored (UTF-8). A key press or a
  // paste that would pass one is refused whole, with the reason beside the
  // edit: a cut paste would be another path or password that looks right.
  void editLimitsBindOnlyTheUser_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("before");  // set by the program
    QTest::addColumn<bool>("paste");      // else typed
    QTest::addColumn<bool>("over");       // pasted over the whole text, else at its end
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("refusal");  // said under the edit; empty: none
    const QString e_acute = QStringLiteral("\u00e9"), e_combined = QStringLiteral("e\u0301");
    const QString face = QString::fromUtf8("\xf0\x9f\x98\x80");  // 4 bytes, two UTF-16 units
    const QString address = "Too long: at most 255 bytes";
    const QString password = "Too long: at most 127 bytes";
    const QString path = address;
    // 279 bytes that end like an image path.
    const QString long_image = "/" + QString(274, 'f') + ".img";
    QTest::newRow("address typed") << IDC_SERVER_IP << "" << false << false << QString(300, 'a') << QString(255, 'a')
                                   << address;
    QTest::newRow("address typed, 2-byte") << IDC_SERVER_IP << "" << false << false << e_acute.repeated(130)
                                           << e_acute.repeated(127) << address;
    QTest::newRow("password typed") << IDC_PASSWORD << "" << false << false << QString(200, 'p') << QString(127, 'p')
                                    << password;
    QTest::newRow("password, 2-byte past the last byte")
        << IDC_PASSWORD << QString(126, 'a') << false << false << e_acute << QString(126, 'a') << password;
    QTest::newRow("path typed, 2-byte") << IDC_IMAGE_FILE << QString(253, 'f') << false << false << e_acute.repeated(2)
                                        << QString(253, 'f') + e_acute << path;
    QTest::newRow("password pasted") << IDC_PASSWORD << "" << true << false << QString(200, 'q') << "" << password;
    QTest::newRow("password pasted, 2-byte") << IDC_PASSWORD << "" << true << false << e_acute.repeated(64) << ""
                                             << password;
    QTest::newRow("password pasted, 4-byte") << IDC_PASSWORD << "" << true << false << face.repeated(32) << ""
                                             << password;
    QTest::newRow("password pasted, combining") << IDC_PASSWORD << "" << true << false << e_combined.repeated(43)
                                                << "" << password;
    QTest::newRow("password pasted, fits") << IDC_PASSWORD << "" << true << false << face.repeated(31)
                                           << face.repeated(31) << "";
    QTest::newRow("password pasted over") << IDC_PASSWORD << "old" << true << true << QString(128, 'p') << "old"
                                          << password;
    QTest::newRow("path pasted over") << IDC_IMAGE_FILE << "/fw/router.img" << true << true << long_image
                                      << "/fw/router.img" << path;
    QTest::newRow("path pasted at the end") << IDC_IMAGE_FILE << "/fw/" << true << false << QString(252, 'f')
                                            << "/fw/" << path;
    QTest::newRow("pasted NUL") << IDC_PASSWORD << "ab" << true << false << QStringLiteral("c%1d").arg(QChar(0))
                                << QStringLiteral("ab") << "A NUL character cannot be part of the text";
    // Set whole by the program past the limit: the user may shorten it but
    // not add to it.
    QTest::newRow("long path") << IDC_IMAGE_FILE << "/" + e_acute.repeated(200) << false << false << "x"
                               << "/" + e_acute.repeated(200) << path;
    QTest::newRow("long path pasted over, fits") << IDC_IMAGE_FILE << "/" + e_acute.repeated(200) << true << true
                                                 << "/fw/a.img" << "/fw/a.img" << "";
  }
  void editLimitsBindOnlyTheUser() {
    QFETCH(int, id);
    QFETCH(QString, before);
    QFETCH(bool, paste);
    QFETCH(bool, over);
    QFETCH(QString, input);
    QFETCH(QString, after);
    QFETCH(QString, refusal);
    CFirmwareUpgradeDlg d;
    d.show();
    d.SetDlgItemText(id, before.toUtf8().constData());
    QCOMPARE(Edit(d, id)->text(), before);
    QLabel* line = d.RefusalLine(id);
    QVERIFY(line && line->isHidden());
    if (over)
      Edit(d, id)->selectAll();
    else
      Edit(d, id)->end(false);
    if (paste) {
      QGuiApplication::clipboard()->setText(input);
      Edit(d, id)->paste();
    } else {
      // Key by key, as typed; keyClicks takes Latin-1 only.
      for (QChar c : input) QTest::sendKeyEvent(QTest::Click, Edit(d, id), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(Edit(d, id)->text(), after);
    // The reason stays in sight under the field, whole, and is the field's
    // description for a screen reader; never the text that was refused.
    QCOMPARE(line->isVisible() ? line->text() : QString(), refusal);
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(Edit(d, id));
    QCOMPARE(field->text(QAccessible::Description), refusal);
    if (refusal.isEmpty()) return;
    QVERIFY(!line->text().contains(input) && !field->text(QAccessible::Description).contains(input));
    QVERIFY(line->fontMetrics().horizontalAdvance(line->text()) <= line->contentsRect().width());
    QVERIFY(d.rect().contains(line->geometry()));
    for (int other : {IDOK, IDCANCEL, IDC_SERVER_IP, IDC_PASSWORD, IDC_IMAGE_FILE, IDC_BROWSE, IDC_PROGRESS, IDC_STATUS})
      QVERIFY(!line->geometry().intersects(d.GetDlgItem(other)->geometry()));
    // Until the field's next change.
    QTest::keyClick(Edit(d, id), Qt::Key_Home);
    QVERIFY(line->isVisible());
    Edit(d, id)->end(false);
    QTest::keyClick(Edit(d, id), after.isEmpty() ? Qt::Key_A : Qt::Key_Backspace);
    QVERIFY(line->isHidden());
    QVERIFY(field->text(QAccessible::Description).isEmpty());
  }

  void browsedPathIsShownWholeAndRefusedWhenTooLong() {
    const QString long_path = "/" + QString(299, 'f');
    std::strcpy(UpgradeJob.szTargetFile, "/old/image.img");
    CFirmwareUpgradeDlg d;
    d.SetFileDialogAnswer([&](const QString&, const QString&) { return long_path; });
    d.OnBrowse();
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), long_path);  // shown whole
    d.SetFileDialogAnswer([](const QString&, const QString&) { return QString(); });  // a cancelled file dialog
    d.OnBrowse();
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), long_path);
    d.SetDlgItemText(IDC_SERVER_IP, "127.0.0.1");
    d.OnOK();
    QCOMPARE(boxes_, QStringList{"The image path is too long (at most 255 bytes)"});
    QVERIFY(!UpgradeWorkerRunning());
    QCOMPARE(QString(UpgradeJob.szTargetFile), QStringLiteral("/old/image.img"));
  }

  // The file dialog is asked for "*.img" files, in the folder of the image
  // already named, else in the folder it was last left in.
  void browseOpensWhereTheImageIs() {
    ::mkdir((folder_ + "/images").c_str(), 0700);
    const QString images = QString::fromStdString(folder_ + "/images");
    CFirmwareUpgradeDlg d;
    QStringList folders, filters;
    QString answer;
    d.SetFileDialogAnswer([&](const QString& folder, const QString& filter) {
      folders << folder;
      filters << filter;
      return answer;
    });
    d.SetDlgItemText(IDC_IMAGE_FILE, "");
    d.OnBrowse();  // nothing named, nothing browsed yet: the dialog's own choice
    answer = images + "/b.img";
    d.SetDlgItemText(IDC_IMAGE_FILE, (folder_ + "/images/a.img").c_str());
    d.OnBrowse();
    d.SetDlgItemText(IDC_IMAGE_FILE, "");
    answer.clear();
    d.OnBrowse();  // where the last one was left
    d.SetDlgItemText(IDC_IMAGE_FILE, "/no/such/folder/c.img");
    d.OnBrowse();
    QCOMPARE(folders, (QStringList{"", images, images, images}));
    QCOMPARE(filters, QStringList(4, "*.img"));
  }

  // Enter presses the focused button: on Close it closes, on "..." it
  // browses; neither starts an upgrade.
  void enterOnAFocusedButtonPressesThatButton() {
    for (int id : {IDC_BROWSE, IDCANCEL}) {
      CFirmwareUpgradeDlg d;
      d.show();
      QVERIFY(QTest::qWaitForWindowActive(&d));
      Fill(d, "127.0.0.1", folder_ + "/missing.img");
      int browsed = 0;
      d.SetFileDialogAnswer([&](const QString&, const QString&) { return ++browsed, QString(); });
      d.GetDlgItem(id)->setFocus();
      QTest::keyClick(d.GetDlgItem(id), Qt::Key_Return);
      // Wait for the press itself (a browse, or the window closing), then
      // let whatever else the key posted run before looking at the rest.
      if (id == IDC_BROWSE) QTRY_COMPARE(browsed, 1);
      else QTRY_VERIFY(!d.isVisible());
      QCoreApplication::processEvents();
      QCOMPARE(browsed, id == IDC_BROWSE ? 1 : 0);
      QCOMPARE(d.isVisible(), id == IDC_BROWSE);
      QVERIFY(!UpgradeWorkerRunning());
      QVERIFY(boxes_.isEmpty());
    }
  }

  // At Upgrade a password or path is taken whole or refused; a refusal
  // starts nothing and leaves both fields as they were.
  void inputsAreTakenWholeOrRefused_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("pathBytes");   // the path's length in bytes...
    QTest::addColumn<QString>("pathUnit");  // ...made up of this character
    QTest::addColumn<QString>("box");
    const QString e_acute = QStringLiteral("\u00e9");
    const QString taken = "File open error";  // the worker ran: the inputs passed
    const QString password_refused = "The password is too long (at most 127 bytes)";
    const QString path_refused = "The image path is too long (at most 255 bytes)";
    QTest::newRow("password of 127 bytes") << e_acute.repeated(63) + "a" << 100 << "a" << taken;
    QTest::newRow("password of 128 bytes") << QString(128, 'p') << 100 << "a" << password_refused;
    QTest::newRow("password of 128 bytes, 2-byte") << e_acute.repeated(64) << 100 << "a" << password_refused;
    QTest::newRow("path of 255 bytes") << "pw" << 255 << "a" << taken;
    QTest::newRow("path of 255 bytes, 2-byte") << "pw" << 255 << e_acute << taken;
    QTest::newRow("path of 256 bytes") << "pw" << 256 << "a" << path_refused;
    QTest::newRow("path of 256 bytes, 2-byte") << "pw" << 256 << e_acute << path_refused;
    QTest::newRow("both too long") << QString(128, 'p') << 256 << "a" << password_refused;
  }
  void inputsAreTakenWholeOrRefused() {
    QFETCH(QString, password);
    QFETCH(int, pathBytes);
    QFETCH(QString, pathUnit);
    QFETCH(QString, box);
    std::string path = folder_ + "/";
    while (path.size() + pathUnit.toUtf8().size() <= std::size_t(pathBytes)) path += pathUnit.toStdString();
    path.append(std::size_t(pathBytes) - path.size(), 'x');
    QCOMPARE(path.size(), std::size_t(pathBytes));
    std::strcpy(UpgradeJob.szPassword, "old password");
    std::strcpy(UpgradeJob.szTargetFile, "/old/image.img");
    CFirmwareUpgradeDlg d;
    Fill(d, "127.0.0.1", path, password.toUtf8().constData());
    d.OnOK();
    QTRY_VERIFY(!UpgradeWorkerRunning());
    QTRY_COMPARE(boxes_, QStringList{box});
    const bool taken = box == "File open error";
    QCOMPARE(QString(UpgradeJob.szPassword), taken ? password : QStringLiteral("old password"));
    QCOMPARE(std::string(UpgradeJob.szTargetFile), taken ? path : std::string("/old/image.img"));
  }

  void wholeUpgradeThroughTheDialog() {
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));  // longer than the device's erase
    const std::string image = Image(60000);
    ::mkdir((folder_ + "/store").c_str(), 0755);
    BackgroundProcess device({ZELQUIST_DEVICE, "--password", "pw", "--store", folder_ + "/store",
                              "--erase-delay", "3000", "--once"});
    QVERIFY(device.WaitForOutput("listening on"));
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", image, "pw");
    QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
    // The device has the request and erases for seconds: it is unanswered.
    QVERIFY(device.WaitForOutput("write request for"));
    QVERIFY(UpgradeWorkerRunning());
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
    EnableLog upgrade_log(Button(d, IDOK)), close_log(Button(d, IDCANCEL));
    QTRY_COMPARE_WITH_TIMEOUT(Status(d), QStringLiteral("Upgrade successfully."), 10000);
    // Off from the acceptance on, back on with the success.
    QCOMPARE(upgrade_log.states, (QList<bool>{false, true}));
    QCOMPARE(close_log.states, (QList<bool>{false, true}));
    QCOMPARE(Progress(d), 100);
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
    QVERIFY(device.WaitForOutput("stored "));  // after its last acknowledgement
    QVERIFY(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image));
    QTRY_VERIFY(!UpgradeWorkerRunning());  // the settings are saved after the success is shown
    const std::string stored =
        ReadFile(folder_ + "/config/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg");
    QVERIFY(stored.find("\"TARGET_IP\"=\"127.0.0.1\"") != std::string::npos);
    QVERIFY(stored.find("pw") == std::string::npos);
  }

  void failedUpgradeKeepsItsLastStatus() {
    FakeDevice device(Silent, TFTP_PORT);
    CFirmwareUpgradeDlg d;
    d.OnUpgradeNotify(37);  // what an earlier upgrade left
    d.OnUpgradeNotify(UPG_SUCCESS);
    UpgradeJob.nRepeatTimes = 2;
    Fill(d, "127.0.0.1", Image(1000));
    d.OnOK();
    // Until the run's first notification the line says what happens now,
    // not what the earlier upgrade left; the buttons stay on, and a second
    // press changes nothing.
    QCOMPARE(Status(d), QStringLiteral("Reading the image..."));
    QCOMPARE(Progress(d), 0);
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
    d.OnOK();
    QCOMPARE(Status(d), QStringLiteral("Reading the image..."));
    QTRY_VERIFY(!UpgradeWorkerRunning());
    QTRY_COMPARE(Status(d), QStringLiteral("device not response  retry 2/2"));
    QCOMPARE(Progress(d), 0);
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
  }

  // Opens the window menu with a right click on the dialog's face; notes
  // whether its Close item was enabled, and closes it again.
  static void RightClickMenu(CFirmwareUpgradeDlg& d, QWidget*& opened, bool& close_enabled) {
    opened = nullptr;
    QTimer::singleShot(100, [&] {
      opened = QApplication::activePopupWidget();
      if (opened == d.SystemMenu()) close_enabled = d.SystemMenu()->actions().front()->isEnabled();
      if (opened) opened->close();
    });
    // Through the window, as the platform delivers it: the window turns
    // the click into the context-menu request.
    QTest::mouseClick(d.windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(4, 4));
  }

  void transferPhaseCannotBeClosed() {
    // Accepts the request, then never answers a block.
    FakeDevice device(
        [](const FakeDevice::Received& p, int index) {
          return index == 0 ? AckEverything(p, index) : Replies{};
        },
        TFTP_PORT);
    SetAckTimeout(std::chrono::milliseconds(400));
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", Image(5000));
    d.OnOK();
    QTRY_VERIFY(!Button(d, IDCANCEL)->isEnabled());
    QTest::keyClick(&d, Qt::Key_Escape);
    d.close();
    d.OnSysCommand(SC_CLOSE);
    QVERIFY(d.isVisible());
    QWidget* menu = nullptr;
    bool close_enabled = true;
    RightClickMenu(d, menu, close_enabled);
    QTRY_VERIFY(menu == d.SystemMenu());
    QVERIFY2(!close_enabled, "the window menu's Close is greyed while closing is refused");
    QTRY_VERIFY_WITH_TIMEOUT(Button(d, IDCANCEL)->isEnabled(), 5000);
    RightClickMenu(d, menu, close_enabled);
    QTRY_VERIFY(menu == d.SystemMenu());
    QVERIFY(close_enabled);
    QTest::keyClick(&d, Qt::Key_Escape);
    QVERIFY(!d.isVisible());
  }

  void windowMenuOpensByRightClick() {
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    QWidget* menu = nullptr;
    bool close_enabled = false;
    RightClickMenu(d, menu, close_enabled);
    QTRY_VERIFY(menu == d.SystemMenu());
    QVERIFY(close_enabled);
    // The Menu key: the platform asks the control with the focus for its
    // context menu; a button has none and passes the request on.
    menu = nullptr;
    QTimer::singleShot(100, [&] {
      menu = QApplication::activePopupWidget();
      if (menu) menu->close();
    });
    QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint(4, 4), Button(d, IDOK)->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(Button(d, IDOK), &menu_key);
    QTRY_VERIFY(menu == d.SystemMenu());
    const QList<QAction*> items = d.SystemMenu()->actions();
    QCOMPARE(items[items.size() - 2]->shortcut(), QKeySequence(Qt::Key_F1));
    QCOMPARE(items.back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
  }

  // The window menu's keys open their windows from any control, an edit
  // included, and the edit keeps its text.
  void windowMenuKeysWorkFromAnEdit_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("title");
    QTest::newRow("F1") << int(Qt::Key_F1) << int(Qt::NoModifier) << "About zelquist";
    QTest::newRow("Ctrl+H") << int(Qt::Key_H) << int(Qt::ControlModifier) << "Upgrade History";
  }
  void windowMenuKeysWorkFromAnEdit() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, title);
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    d.SetDlgItemText(IDC_SERVER_IP, "10.0.0.9");
    Edit(d, IDC_SERVER_IP)->setFocus();
    Edit(d, IDC_SERVER_IP)->end(false);
    QString opened;
    QTimer::singleShot(100, [&] {
      if (QWidget* window = QApplication::activeModalWidget(); window && window != &d) {
        opened = window->windowTitle();
        window->close();
      }
    });
    QTest::keyClick(Edit(d, IDC_SERVER_IP), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE(opened, title);
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text(), QStringLiteral("10.0.0.9"));
  }

  void aboutBoxOpensAndClosesFromTheWindowMenu() {
    CFirmwareUpgradeDlg d;
    d.show();
    Edit(d, IDC_SERVER_IP)->setText("10.0.0.9");
    const QList<QAction*> items = d.SystemMenu()->actions();
    QVERIFY(items.size() >= 3);
    QAction* about_item = items[items.size() - 2];  // the history item follows it
    QVERIFY(items[items.size() - 3]->isSeparator());
    QCOMPARE(about_item->text(), QStringLiteral("&About zelquist..."));
    QString caption, version;
    QTimer::singleShot(100, [&] {
      auto* about = qobject_cast<CAboutBoxDlg*>(QApplication::activeModalWidget());
      QVERIFY(about);
      caption = about->windowTitle();
      for (QLabel* l : about->findChildren<QLabel*>())
        if (l->text().contains("Version")) version = l->text();
      QTest::keyClick(about, Qt::Key_Escape);
    });
    about_item->trigger();  // returns when the box has closed
    QCOMPARE(caption, QStringLiteral("About zelquist"));
    QCOMPARE(version, QStringLiteral("zelquist Version 1.0"));
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text(), QStringLiteral("10.0.0.9"));
    QVERIFY(d.isVisible());
  }

  void altSpaceOpensTheWindowMenuFromAnEdit() {
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    Edit(d, IDC_SERVER_IP)->setFocus();
    QWidget* opened = nullptr;
    QTimer::singleShot(100, [&] {
      opened = QApplication::activePopupWidget();
      if (opened) opened->close();
    });
    QTest::keyClick(Edit(d, IDC_SERVER_IP), Qt::Key_Space, Qt::AltModifier);
    QTRY_VERIFY(opened == d.SystemMenu());
    QVERIFY(Edit(d, IDC_SERVER_IP)->text().isEmpty());
  }

  // A press while a run is in progress leaves the record that run reads as
  // it was, whatever the fields now say.
  void secondPressLeavesTheRunningRecordAlone() {
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
    FakeDevice device(Silent, TFTP_PORT);
    CFirmwareUpgradeDlg d;
    Fill(d, "127.0.0.1", Image(1000), "first");
    d.OnOK();
    QTRY_VERIFY(!device.Packets().empty());  // the request waits a whole try for its answer
    QVERIFY(UpgradeWorkerRunning());
    const QByteArray password = UpgradeJob.szPassword, file = UpgradeJob.szTargetFile;
    const std::string other = folder_ + "/other.img";
    WriteFile(other, RandomBytes(2000, 6));
    Fill(d, "127.0.0.2", other, "second");
    d.OnOK();
    QCOMPARE(QByteArray(UpgradeJob.szTargetIp), QByteArray("127.0.0.1"));
    QCOMPARE(QByteArray(UpgradeJob.szPassword), password);
    QCOMPARE(QByteArray(UpgradeJob.szTargetFile), file);
    d.reject();  // stops the run
    QVERIFY(!UpgradeWorkerRunning());
  }

  void closingDuringTheRequestEndsPromptly() {
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
    {
      FakeDevice device(Silent, TFTP_PORT);
      CFirmwareUpgradeDlg d;
      d.show();
      Fill(d, "127.0.0.1", Image(1000));
      d.OnOK();
      QTRY_VERIFY(!device.Packets().empty());  // the request waits for its answer
      QVERIFY(UpgradeWorkerRunning());
      QElapsedTimer timer;
      timer.start();
      QTest::mouseClick(Button(d, IDCANCEL), Qt::LeftButton);
      QVERIFY(timer.elapsed() < ACK_TIMEOUT_SECONDS * 1000);  // not at the end of the wait
      QVERIFY(!UpgradeWorkerRunning());
      QVERIFY(!d.isVisible());
    }
    // The stop belonged to that run: a later run's boxes are shown.
    QVERIFY(boxes_.isEmpty());
    CFirmwareUpgradeDlg d;
    Fill(d, "127.0.0.1", folder_ + "/missing.img");
    d.OnOK();
    QTRY_COMPARE(boxes_, QStringList{"File open error"});
  }

  // The end of a run that arrives after the next run has started must not
  // make the dialog lose track of the new one: closing still stops it.
  void closingRightAfterANewStartStopsTheNewRun() {
    SetAckTimeout(std::chrono::seconds(2));
    UpgradeJob.nRepeatTimes = 1;
    // Refuses the first run at once, never answers the second.
    FakeDevice device(
        [](auto&, int index) { return index == 0 ? Replies{{Via::Transfer, Error(2, "Wrong password")}} : Replies{}; },
        TFTP_PORT);
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", Image(1000));
    d.OnOK();
    // Wait for the first run to end without handling its end event here:
    // once the worker is joined, its end (queued by on_ended) is waiting.
    WaitUpgradeWorker();
    QVERIFY(!UpgradeWorkerRunning());
    d.OnOK();
    QVERIFY(UpgradeWorkerRunning());
    QCoreApplication::sendPostedEvents();  // the first run's end arrives now
    QElapsedTimer timer;
    timer.start();
    d.reject();
    QVERIFY2(timer.elapsed() < 1000, "the second run was waited out instead of stopped");
    QVERIFY(!UpgradeWorkerRunning());
  }

  // The status line shows its text as it is: every blank, '&' and markup
  // as characters; the accessible name is the same text.
  void statusLineShowsItsText_data() {
    QTest::addColumn<QString>("status");
    QTest::newRow("two blanks") << "device not response  retry 1/3";
    QTest::newRow("leading blanks") << "  retry 1/3";
    QTest::newRow("ampersands") << "Wrong & password && R&D  retry 3/3";
    QTest::newRow("markup") << "<b>R&amp;D</b> build &lt;rejected&gt;  retry 3/3";
  }
  void statusLineShowsItsText() {
    QFETCH(QString, status);
    CFirmwareUpgradeDlg d;
    SetStatusText(status.toUtf8().constData());
    d.OnUpgradeNotify(UPG_STATUS_TEXT);
    QCOMPARE(Shown(StatusLine(d)).text, status);
    QVERIFY(Shown(StatusLine(d)).underlined.isEmpty());
    QCOMPARE(QAccessible::queryAccessibleInterface(StatusLine(d))->text(QAccessible::Name), status);
    QCOMPARE(d.StatusText(), status);
  }

  // A device's text is drawn escaped, on one line; when it does not fit,
  // its end gives way to an ellipsis and our retry count stays in sight.
  void deviceTextIsDrawnEscapedWithTheRetryCountVisible_data() {
    QTest::addColumn<QByteArray>("status");  // szStatus, bytes as the device sent them
    QTest::addColumn<QString>("start");      // what the line starts with
    QTest::addColumn<QString>("end");        // ... and ends with
    QTest::addColumn<bool>("shortened");
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae" "Flash locked  retry 3/3")
                                            << "\\u202eFlash locked" << "Flash locked  retry 3/3" << false;
    QTest::newRow("escape sequences") << QByteArray("\x1b[2J\x1b[31mlocked  retry 1/3") << "\\x1b[2J\\x1b[31m"
                                      << "locked  retry 1/3" << false;
    QTest::newRow("line separator, marks, BOM")
        << QByteArray("a\xe2\x80\xa8" "b\xe2\x80\x8f\xd8\x9c\xe2\x80\x8b\xef\xbb\xbf  retry 2/3")
        << "a\\u2028b\\u200f\\u061c\\u200b\\ufeff" << "\\ufeff  retry 2/3" << false;
    QTest::newRow("success, then blanks") << "Upgrade successfully." + QByteArray(200, ' ') + "  retry 1/3"
                                          << "Upgrade successfully." << QString(QChar(0x2026)) + "  retry 1/3" << true;
    QTest::newRow("long text") << QByteArray("word ").repeated(45) + "  retry 2/3" << "word word"
                               << QString(QChar(0x2026)) + "  retry 2/3" << true;
    // Only the last "  retry n/m" is ours: one in the device's own text is
    // part of its text.
    QTest::newRow("device text holding a retry count")
        << QByteArray("Bad  retry 9/9 ") + QByteArray("word ").repeated(45) + "  retry 2/3" << "Bad  retry 9/9 word"
        << QString(QChar(0x2026)) + "  retry 2/3" << true;
    QTest::newRow("long, no retry count") << QByteArray("x").repeated(200) << "xxx" << QString(QChar(0x2026))
                                          << true;
    // Markup and '&' that would wrap the line if read as rich text.
    QTest::newRow("long markup") << "<p>" + QByteArray("R&amp;D &lt;b&gt; ").repeated(12) + "</p>  retry 3/3"
                                 << "<p>R&amp;D &lt;b&gt;" << QString(QChar(0x2026)) + "  retry 3/3" << true;
    QTest::newRow("ampersands") << "Wrong & password " + QByteArray("&& ").repeated(60) + "  retry 3/3"
                                << "Wrong & password && " << QString(QChar(0x2026)) + "  retry 3/3" << true;
  }
  void deviceTextIsDrawnEscapedWithTheRetryCountVisible() {
    QFETCH(QByteArray, status);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(bool, shortened);
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    SetStatusText(status.constData());
    d.OnUpgradeNotify(UPG_STATUS_TEXT);
    QLabel* line = StatusLine(d);
    const QString shown = Status(d);
    QVERIFY2(shown.startsWith(start) && shown.endsWith(end), qPrintable(shown));
    // The whole escaped text is the tooltip (shown as it is) when the line
    // is shortened, and always the accessible name.
    QCOMPARE(!line->toolTip().isEmpty(), shortened);
    const QString whole = d.StatusText();
    QVERIFY(whole.startsWith(start) && whole.size() >= shown.size());
    if (shortened) QCOMPARE(ToolTipShown(line->toolTip()), whole);
    QCOMPARE(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name), whole);
    for (QChar c : shown)  // nothing that reorders, hides or breaks
      QVERIFY2(c.category() != QChar::Other_Format && c != QChar(0x2028) && c.unicode() >= 0x20,
               qPrintable(QString::number(c.unicode(), 16)));

    // As laid out in the label: one line, left to right, that fits.
    QTextDocument document;
    document.setDefaultFont(line->font());
    document.setDocumentMargin(0);
    QCOMPARE(line->textFormat(), Qt::PlainText);
    QVERIFY(!line->wordWrap());
    document.setPlainText(line->text());
    document.setTextWidth(line->contentsRect().width());
    document.size();  // lays the text out
    const QTextLayout* layout = document.firstBlock().layout();
    QCOMPARE(layout->lineCount(), 1);
    QVERIFY(layout->lineAt(0).naturalTextWidth() <= line->contentsRect().width());
    // As drawn: ink on the first line only, and reaching as far right as
    // the text is wide, so the count at its end is on the screen.
    const QImage drawn = line->grab().toImage();
    const QRgb background = drawn.pixel(drawn.width() - 1, drawn.height() - 1);
    int right = -1, bottom = -1;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        if (drawn.pixel(x, y) != background) right = std::max(right, x), bottom = std::max(bottom, y);
    QVERIFY(bottom >= 0 && bottom < QFontMetrics(line->font()).height() * drawn.devicePixelRatio());
    QVERIFY2(right >= (layout->lineAt(0).naturalTextWidth() - 4) * drawn.devicePixelRatio(),
             qPrintable(QString("%1 of %2").arg(right).arg(layout->lineAt(0).naturalTextWidth())));
  }

  // Disabling the buttons at acceptance must not hand the focus to an edit
  // (which would select its text for the next key press to replace); the
  // focus returns to its button when the buttons come back.
  void notificationsKeepTheFocusOffTheEdits_data() {
    QTest::addColumn<int>("focused");
    QTest::addColumn<uint>("end");
    QTest::newRow("on Upgrade, success") << IDOK << uint(UPG_SUCCESS);
    QTest::newRow("on Close, failure") << IDCANCEL << uint(UPG_FAILED);
  }
  void notificationsKeepTheFocusOffTheEdits() {
    QFETCH(int, focused);
    QFETCH(uint, end);
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    d.SetDlgItemText(IDC_SERVER_IP, "10.0.0.9");
    d.GetDlgItem(focused)->setFocus();
    QCOMPARE(QApplication::focusWidget(), d.GetDlgItem(focused));
    for (std::uint32_t code : {UPG_ACCEPTED, 42u, UPG_STATUS_TEXT}) d.OnUpgradeNotify(code);
    QVERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()));
    QVERIFY(!Edit(d, IDC_SERVER_IP)->hasSelectedText());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text(), QStringLiteral("10.0.0.9"));
    QVERIFY(boxes_.isEmpty() && !UpgradeWorkerRunning());
    d.OnUpgradeNotify(end);
    QCOMPARE(QApplication::focusWidget(), d.GetDlgItem(focused));
  }

  // The password is never stored: with the address restored, the first
  // keys typed go into the password field; the template's tab order stays.
  void focusStartsWhereTheUserTypesFirst_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("focused");
    QTest::newRow("address and image restored") << "10.0.0.9" << "/fw/a.img" << IDC_PASSWORD;
    QTest::newRow("address restored") << "10.0.0.9" << "" << IDC_PASSWORD;
    QTest::newRow("nothing restored") << "" << "" << IDC_SERVER_IP;
  }
  void focusStartsWhereTheUserTypesFirst() {
    QFETCH(QString, ip);
    QFETCH(QString, image);
    QFETCH(int, focused);
    std::strcpy(UpgradeJob.szTargetIp, ip.toUtf8().constData());
    std::strcpy(UpgradeJob.szTargetFile, image.toUtf8().constData());
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    QCOMPARE(QApplication::focusWidget(), d.GetDlgItem(focused));
    QTest::keyClicks(QApplication::focusWidget(), "typed");
    QCOMPARE(Edit(d, focused)->text(), QStringLiteral("typed"));
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text(), focused == IDC_SERVER_IP ? QStringLiteral("typed") : ip);
  }

  // While the image is being written the form shows what is being written:
  // the fields are read-only (their text still selectable) and "..." is
  // off, until the buttons come back.
  void formIsReadOnlyWhileTheImageIsWritten_data() {
    QTest::addColumn<uint>("end");
    QTest::newRow("success") << uint(UPG_SUCCESS);
    QTest::newRow("failure") << uint(UPG_FAILED);
  }
  void formIsReadOnlyWhileTheImageIsWritten() {
    QFETCH(uint, end);
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    Fill(d, "10.0.0.9", "/fw/a.img", "pw");
    const int fields[] = {IDC_SERVER_IP, IDC_PASSWORD, IDC_IMAGE_FILE};
    int browsed = 0;
    d.SetFileDialogAnswer([&](const QString&, const QString&) { return ++browsed, QStringLiteral("/fw/b.img"); });
    d.OnUpgradeNotify(UPG_ACCEPTED);
    d.OnUpgradeNotify(42);
    for (int id : fields) {
      QLineEdit* edit = Edit(d, id);
      QVERIFY(edit->isReadOnly() && edit->isEnabled());
      edit->setFocus();
      edit->end(false);
      QTest::keyClick(edit, Qt::Key_Backspace);
      QTest::keyClicks(edit, "x");
      QGuiApplication::clipboard()->setText("pasted");
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
      edit->selectAll();
      QVERIFY(edit->hasSelectedText());
    }
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text(), QStringLiteral("10.0.0.9"));
    QCOMPARE(Edit(d, IDC_PASSWORD)->text(), QStringLiteral("pw"));
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), QStringLiteral("/fw/a.img"));
    QVERIFY(!Button(d, IDC_BROWSE)->isEnabled());
    QTest::mouseClick(Button(d, IDC_BROWSE), Qt::LeftButton);
    QCOMPARE(browsed, 0);
    d.OnUpgradeNotify(end);
    for (int id : fields) QVERIFY(!Edit(d, id)->isReadOnly());
    QVERIFY(Button(d, IDC_BROWSE)->isEnabled());
    QTest::mouseClick(Button(d, IDC_BROWSE), Qt::LeftButton);
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), QStringLiteral("/fw/b.img"));
  }

  // The line says what happens: the image is read, then the device is
  // awaited; a local failure shows its box's words, never a waiting text
  // behind the box.
  void statusSaysWhatIsHappening_data() {
    QTest::addColumn<bool>("imageExists");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("underBox");  // the line while the box is open; empty: no box
    QTest::newRow("unanswered request") << true
                                        << QStringList{"Reading the image...", "Waiting for the device...",
                                                       "device not response  retry 1/1"}
                                        << "";
    QTest::newRow("missing image") << false << QStringList{"Reading the image...", "File open error"}
                                   << "File open error";
  }
  void statusSaysWhatIsHappening() {
    QFETCH(bool, imageExists);
    QFETCH(QStringList, texts);
    QFETCH(QString, underBox);
    FakeDevice device(Silent, TFTP_PORT);
    UpgradeJob.nRepeatTimes = 1;
    CFirmwareUpgradeDlg d;
    QString under_box;
    SetMessageBoxRecorder([&](const QString&, const QString& text) {
      boxes_ << text;
      under_box = Status(d);
    });
    QSignalSpy shown(&d, &CFirmwareUpgradeDlg::StatusChanged);
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    Fill(d, "127.0.0.1", imageExists ? Image(1000) : folder_ + "/missing.img");
    d.OnOK();
    QTRY_COMPARE(ended.count(), 1);
    QStringList seen;
    for (const QList<QVariant>& change : shown)
      if (seen.isEmpty() || seen.back() != change[0].toString()) seen << change[0].toString();
    QCOMPARE(seen, texts);
    QCOMPARE(under_box, underBox);
    QCOMPARE(boxes_.isEmpty(), underBox.isEmpty());
  }

  // The status line and the bar raise accessible events, and the end of a
  // run is announced: a failure as a failure.
  void endOfARunIsAnnounced_data() {
    QTest::addColumn<QList<uint>>("codes");  // notifications; none: a run whose image is missing
    QTest::addColumn<QString>("status");     // szStatus for UPG_STATUS_TEXT
    QTest::addColumn<QStringList>("names");  // the status line's names, in order
    QTest::addColumn<QStringList>("values"); // the bar's values, in order
    QTest::addColumn<QString>("announced");
    QTest::newRow("success") << QList<uint>{UPG_ACCEPTED, 50, 100, UPG_SUCCESS} << ""
                             << QStringList{"Erase flash, please wait for a while", "Upgrade completed 50%",
                                            "Upgrade completed 100%", "Upgrade successfully."}
                             << QStringList{"50", "100"} << "Upgrade successfully.";
    QTest::newRow("device failure") << QList<uint>{UPG_STATUS_TEXT, UPG_FAILED} << "device not response  retry 3/3"
                                    << QStringList{"device not response  retry 3/3"} << QStringList{}
                                    << "Upgrade failed: device not response  retry 3/3";
    QTest::newRow("data phase failure") << QList<uint>{UPG_ACCEPTED, 7, UPG_STATUS_TEXT, UPG_FAILED}
                                        << "Wrong & <b>block</b>  retry 3/3"
                                        << QStringList{"Erase flash, please wait for a while",
                                                       "Upgrade completed 7%", "Wrong & <b>block</b>  retry 3/3"}
                                        << QStringList{"7"} << "Upgrade failed: Wrong & <b>block</b>  retry 3/3";
    QTest::newRow("missing image") << QList<uint>{} << ""
                                   << QStringList{"Reading the image...", "File open error"} << QStringList{}
                                   << "Upgrade failed: File open error";
  }
  void endOfARunIsAnnounced() {
#ifndef ZELQUIST_ACCESSIBLE_EVENTS
    QSKIP("built without Qt's platform accessibility headers (qt6-base-private-dev)");
#else
    QFETCH(QList<uint>, codes);
    QFETCH(QString, status);
    QFETCH(QStringList, names);
    QFETCH(QStringList, values);
    QFETCH(QString, announced);
    CFirmwareUpgradeDlg d;
    d.show();
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    // As when a screen reader listens.
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    QAccessible::installUpdateHandler(Hear);
    Heard().clear();
    if (codes.isEmpty()) {
      Fill(d, "127.0.0.1", folder_ + "/missing.img");
      d.OnOK();
      QTRY_COMPARE(ended.count(), 1);
    }
    for (uint code : codes) {
      SetStatusText(status.toUtf8().constData());
      d.OnUpgradeNotify(code);
    }
    QAccessible::installUpdateHandler(nullptr);
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
    QStringList heard_names, heard_values, heard_ends;
    for (const HeardEvent& e : Heard()) {
      if (e.object == StatusLine(d) && e.type == QAccessible::NameChanged &&
          (heard_names.isEmpty() || heard_names.back() != e.said) && !e.said.startsWith("Upgrade failed: "))
        heard_names << e.said;
      if (e.object == d.ProgressBar(IDC_PROGRESS) && e.type == QAccessible::ValueChanged) heard_values << e.said;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
      if (e.object == StatusLine(d) && e.type == QAccessible::Announcement) heard_ends << e.said;
#else
      if (e.object == StatusLine(d) && e.type == QAccessible::Alert) heard_ends << e.said;
#endif
    }
    QCOMPARE(heard_names, names);
    QCOMPARE(heard_values, values);
    QCOMPARE(heard_ends, QStringList{announced});
    // Read later, the line still says how the run ended.
    QCOMPARE(QAccessible::queryAccessibleInterface(StatusLine(d))->text(QAccessible::Name), announced);
#endif
  }

  // The keyboard reaches the status line after "...": its whole text is
  // shown there, and Ctrl+C copies it.
  void statusLineIsReadAndCopiedFromTheKeyboard() {
    CFirmwareUpgradeDlg d;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    const QString whole = "Flash & <i>locked</i> " + QString(200, 'x') + "  retry 3/3";
    SetStatusText(whole.toUtf8().constData());
    d.OnUpgradeNotify(UPG_STATUS_TEXT);
    QVERIFY(Status(d) != whole);  // shortened on the line
    Button(d, IDC_BROWSE)->setFocus();
    // To the widget with the focus at each event, as typed: the release
    // reaches the line.
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), StatusLine(d));
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(ToolTipShown(QToolTip::text()), whole);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(StatusLine(d), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), whole);
    QToolTip::hideText();
    QTest::keyClick(StatusLine(d), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d.GetDlgItem(IDOK));  // and on round to the first tab stop
  }

  // What assistive technology reads for the controls whose text says
  // little or nothing.
  void controlsHaveAccessibleNames() {
    CFirmwareUpgradeDlg d;
    SetStatusText("device not response  retry 1/3");
    d.OnUpgradeNotify(UPG_STATUS_TEXT);
    const struct {
      int id;
      const char* name;
      const char* description;
    } expected[] = {
        {IDC_BROWSE, "Browse for the image", "Opens a file dialog to choose the firmware image"},
        {IDC_PROGRESS, "Upgrade progress", "How much of the image the device has acknowledged"},
        {IDC_STATUS, "device not response  retry 1/3", "Upgrade status"},
    };
    for (const auto& e : expected) {
      QAccessibleInterface* control = QAccessible::queryAccessibleInterface(d.GetDlgItem(e.id));
      QCOMPARE(control->text(QAccessible::Name), QString(e.name));
      QCOMPARE(control->text(QAccessible::Description), QString(e.description));
    }
    // The status line is a status bar that labels the bar.
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(StatusLine(d));
    QCOMPARE(line->role(), QAccessible::StatusBar);
    const auto labelled = line->relations(QAccessible::Labelled);
    QCOMPARE(labelled.size(), qsizetype(1));
    QCOMPARE(labelled.front().first->object(), d.GetDlgItem(IDC_PROGRESS));
  }

  void historyWindowShowsTheJournalNewestFirst() {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    const char* devices[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (const char* device : devices) {
      journal::JournalEntry e;
      e.start = "2024-05-01T10:00:00Z";
      e.program = "zelquist-cli";
      e.device = device;
      e.image = "/fw/router.img";
      e.result = "failed";
      e.exit = 4;
      e.status = "\x1b[2JFlash locked";
      std::string error;
      QVERIFY(journal::AppendJournal(e, error));
    }
    CFirmwareUpgradeDlg d;
    d.show();
    const QList<QAction*> items = d.SystemMenu()->actions();
    QCOMPARE(items.back()->text(), QStringLiteral("Upgrade &History..."));
    QCOMPARE(items[items.size() - 2]->text(), QStringLiteral("&About zelquist..."));
    QStringList shown;
    QString copied;
    bool editable = true;
    QTimer::singleShot(100, [&] {
      auto* history = qobject_cast<CHistoryDlg*>(QApplication::activeModalWidget());
      QVERIFY(history);
      QTableWidget* table = history->Table();
      for (int row = 0; row < table->rowCount(); ++row) shown << table->item(row, 1)->text();
      editable = table->editTriggers() != QAbstractItemView::NoEditTriggers;
      table->selectRow(0);
      table->selectionModel()->select(table->model()->index(2, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
      QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
      copied = QGuiApplication::clipboard()->text();
      QTest::keyClick(history, Qt::Key_Escape);
    });
    items.back()->trigger();  // returns when the window has closed
    QCOMPARE(shown, (QStringList{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
    QVERIFY(!editable);
    const QStringList lines = copied.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);  // the headings first
    QVERIFY(lines[0].startsWith("Time (UTC)\tDevice\t"));
    QVERIFY(lines[1].contains("\t10.0.0.3\t") && lines[2].contains("\t10.0.0.1\t"));
    QVERIFY(lines[1].contains("\\x1b[2JFlash locked"));  // device text shown escaped
  }

  void everyAttemptAddsAJournalLine() {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    FakeDevice device(AckEverything, TFTP_PORT);
    const std::string image = Image(3000);
    CFirmwareUpgradeDlg d;
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    // The user takes a while to close the box: that is not the run's time.
    constexpr int kBoxHeldMs = 300;
    SetMessageBoxRecorder([this](const QString&, const QString& text) {
      boxes_ << text;
      QThread::msleep(kBoxHeldMs);
    });
    Fill(d, "127.0.0.1", folder_ + "/missing.img");
    QElapsedTimer run;
    run.start();
    d.OnOK();
    QTRY_COMPARE(ended.count(), 1);
    const double run_seconds = run.nsecsElapsed() / 1e9;
    // The box's own words, on the status line and in the journal.
    QCOMPARE(Status(d), QStringLiteral("File open error"));
    Fill(d, "127.0.0.1", image, "pw-secret");
    d.OnOK();
    QTRY_COMPARE(ended.count(), 2);
    const std::vector<journal::JournalEntry> entries = journal::ReadJournal().entries;
    QCOMPARE(entries.size(), std::size_t{2});
    QCOMPARE(entries[0].program, std::string("zelquist"));
    QCOMPARE(entries[0].operator_name, journal::RunningOperator().name);  // who ran the dialog
    QCOMPARE(entries[0].result, std::string("failed"));
    QCOMPARE(entries[0].exit, 3);
    QCOMPARE(entries[0].status, std::string("File open error"));
    QVERIFY2(entries[0].seconds <= run_seconds - kBoxHeldMs / 1000.0 + 0.001,
             qPrintable(QString("%1 s of a %2 s run").arg(entries[0].seconds).arg(run_seconds)));
    QVERIFY(!entries[0].bytes && !entries[0].sha256);
    QCOMPARE(entries[1].result, std::string("upgraded"));
    QCOMPARE(entries[1].status, std::string("Upgrade successfully."));
    QCOMPARE(entries[1].image, image);
    QCOMPARE(entries[1].bytes, std::optional<std::int64_t>(3000));
    const std::string bytes = ReadFile(image);
    QCOMPARE(entries[1].sha256,
             std::optional<std::string>(journal::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})));
    QVERIFY(ReadFile(folder_ + "/state/zelquist/journal.jsonl").find("pw-secret") == std::string::npos);
  }

  // The dialog sends a block the device refused again, as it always did;
  // a later try that times out never takes the device's words from the
  // status line or the journal (History).
  void theDevicesWordsOutlastTheTriesAfterThem() {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    FakeDevice device(
        [](const FakeDevice::Received& p, int index) {
          if (index == 0) return AckEverything(p, index);
          return index == 1 ? Replies{{Via::Transfer, Error(0, "flash write failed")}} : Replies{};
        },
        TFTP_PORT);
    SetAckTimeout(std::chrono::milliseconds(300));
    CFirmwareUpgradeDlg d;
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    d.show();
    Fill(d, "127.0.0.1", Image(3000));
    d.OnOK();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(Status(d), QStringLiteral("flash write failed"));
    const std::vector<journal::JournalEntry> entries = journal::ReadJournal().entries;
    QCOMPARE(entries.size(), std::size_t{1});
    QCOMPARE(entries[0].status, std::string("flash write failed"));
    QCOMPARE(entries[0].reason, std::optional<std::string>("device_error"));
    QCOMPARE(entries[0].retries, 3);
  }

  void aJournalThatCannotBeKeptIsSaidOnce() {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    std::filesystem::create_directories(folder_ + "/state/zelquist");
    QCOMPARE(::mkfifo((folder_ + "/state/zelquist/journal.jsonl").c_str(), 0600), 0);
    FakeDevice device(AckEverything, TFTP_PORT);
    const std::string image = Image(3000);
    CFirmwareUpgradeDlg d;
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    for (int run = 1; run <= 2; ++run) {
      Fill(d, "127.0.0.1", image, "pw");
      d.OnOK();
      QTRY_COMPARE(ended.count(), run);
      QCOMPARE(Status(d), QStringLiteral("Upgrade successfully."));
    }
    QCOMPARE(boxes_.size(), 1);
    QVERIFY(boxes_[0].startsWith("The upgrade journal is not kept: ") && boxes_[0].contains("not a regular file"));
  }

  void versionRecordIsInTheBinary() {
    // The record writes the project's version "1.0.0.1" as "1, 0, 0, 1".
    std::string version;
    for (const char c : std::string(ZELQUIST_VERSION)) version += c == '.' ? std::string(", ") : std::string(1, c);
    const std::string expected = "FileVersion=" + version + "\nProductVersion=" + version +
                                 "\nInternalName=zelquist\nOriginalFilename=zelquist\n";
    const std::string section = folder_ + "/version-record";
    const ProcessResult objcopy =
        RunProcess({ZELQUIST_OBJCOPY, "-O", "binary", "--only-section=.zelquist.version", ZELQUIST_BINARY, section});
    QVERIFY2(objcopy.exit_code == 0, objcopy.err.c_str());
    // The section holds the NUL-terminated record and nothing else (a
    // sanitizer build pads it with NULs).
    const std::string contents = ReadFile(section);
    const std::size_t end = contents.find('\0');
    QVERIFY(end != std::string::npos);
    QCOMPARE(QByteArray::fromStdString(contents.substr(0, end)), QByteArray::fromStdString(expected));
    QVERIFY(contents.find_first_not_of('\0', end) == std::string::npos);
  }
};

QTEST_MAIN(UpgradeDialogTest)
#include "upgrade_dialog_test.moc"
