// The upgrade dialog on the offscreen platform, against a device on
// 127.0.0.1:69 of this test's own network namespace.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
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

using namespace zelquist;
using namespace zelquist::testing;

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

  static QLineEdit* Edit(CFirmwareUpgradeDlg& d, int id) { return static_cast<QLineEdit*>(d.GetDlgItem(id)); }
  static QPushButton* Button(CFirmwareUpgradeDlg& d, int id) { return static_cast<QPushButton*>(d.GetDlgItem(id)); }
  static QString Status(CFirmwareUpgradeDlg& d) { return static_cast<QLabel*>(d.GetDlgItem(IDC_STATUS))->text(); }
  static int Progress(CFirmwareUpgradeDlg& d) {
    return static_cast<QProgressBar*>(d.GetDlgItem(IDC_PROGRESS))->value();
  }
  std::string Image(std::size_t size) {
    const std::string path = folder_ + "/firmware.img";
    WriteFile(path, RandomBytes(size, 5));
    return path;
  }
  static void Fill(CFirmwareUpgradeDlg& d, const char* ip, const std::string& image, const char* password = "") {
    Edit(d, IDC_SERVER_IP)->setText(ip);
    Edit(d, IDC_PASSWORD)->setText(password);
    Edit(d, IDC_IMAGE_FILE)->setText(QString::fromStdString(image));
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
    QCOMPARE(d.size(), d.MapDialogRect(0, 0, 260, 169).size());
    QList<QWidget*> widgets;
    for (QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w->property("controlId").isValid()) widgets << w;
    const auto& controls = UpgradeDialogTemplate().controls;
    QCOMPARE(widgets.size(), qsizetype(controls.size()));
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const ControlTemplate& c = controls[i];
      QWidget* w = widgets[static_cast<qsizetype>(i)];
      QCOMPARE(w->property("controlId").toInt(), c.id);
      QCOMPARE(w->geometry(), d.MapDialogRect(c.x, c.y, c.cx, c.cy));
      if (c.id != IDC_STATIC) QCOMPARE(d.GetDlgItem(c.id), w);
      if (auto* b = qobject_cast<QPushButton*>(w)) QCOMPARE(b->text(), QString(c.text));
      if (auto* l = qobject_cast<QLabel*>(w)) QCOMPARE(l->text(), PrefixedTextToRichText(c.text));
      if (auto* e = qobject_cast<QLineEdit*>(w)) QVERIFY(e->text().isEmpty());
    }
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

  void rejectedAddressesStartNothing_data() {
    QTest::addColumn<QString>("ip");
    QTest::newRow("zero") << "0.0.0.0";
    QTest::newRow("broadcast") << "255.255.255.255";
    QTest::newRow("empty") << "";
    QTest::newRow("no address") << "abc";
  }
  void rejectedAddressesStartNothing() {
    QFETCH(QString, ip);
    std::strcpy(UpgradeJob.szPassword, "old password");
    std::strcpy(UpgradeJob.szTargetFile, "/old/image.img");
    CFirmwareUpgradeDlg d;
    Fill(d, ip.toUtf8().constData(), Image(100), "new");
    QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
    QCOMPARE(boxes_, QStringList{"Invalid IP Address"});
    QVERIFY(!UpgradeWorkerRunning());
    QCOMPARE(QString(UpgradeJob.szTargetIp), ip);
    QCOMPARE(QString(UpgradeJob.szPassword), QStringLiteral("old password"));
    QCOMPARE(QString(UpgradeJob.szTargetFile), QStringLiteral("/old/image.img"));
  }

  void shortFormAddressIsAccepted() {
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.1", folder_ + "/missing.img");
    QTest::keyClick(Edit(d, IDC_SERVER_IP), Qt::Key_Return);  // Enter in an edit presses Upgrade
    QTRY_COMPARE(boxes_, QStringList{"File open error"});  // the worker ran: the address passed
    QCOMPARE(QString(UpgradeJob.szTargetIp), QStringLiteral("127.1"));
  }

  void editLimitsBindOnlyTheUser() {
    CFirmwareUpgradeDlg d;
    QTest::keyClicks(Edit(d, IDC_SERVER_IP), QString(300, 'a'));
    QCOMPARE(Edit(d, IDC_SERVER_IP)->text().size(), 255);
    QTest::keyClicks(Edit(d, IDC_PASSWORD), QString(200, 'p'));
    QCOMPARE(Edit(d, IDC_PASSWORD)->text().size(), 127);
    Edit(d, IDC_PASSWORD)->clear();
    QGuiApplication::clipboard()->setText(QString(200, 'q'));
    Edit(d, IDC_PASSWORD)->paste();
    QCOMPARE(Edit(d, IDC_PASSWORD)->text(), QString(127, 'q'));

    const QString long_path = "/" + QString(299, 'f');
    d.SetFileDialogAnswer([&] { return long_path; });
    d.OnBrowse();
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), long_path);  // shown whole
    QTest::keyClicks(Edit(d, IDC_IMAGE_FILE), "x");
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), long_path);  // but the user adds nothing
    d.SetFileDialogAnswer([] { return QString(); });      // a cancelled file dialog
    d.OnBrowse();
    QCOMPARE(Edit(d, IDC_IMAGE_FILE)->text(), long_path);
    Edit(d, IDC_SERVER_IP)->setText("127.0.0.1");
    d.OnOK();
    QCOMPARE(std::strlen(UpgradeJob.szTargetFile), std::size_t{255});
  }

  void wholeUpgradeThroughTheDialog() {
    SetAckTimeout(std::chrono::seconds(2));  // longer than the device's erase
    const std::string image = Image(60000);
    ::mkdir((folder_ + "/store").c_str(), 0755);
    BackgroundProcess device({ZELQUIST_DEVICE, "--password", "pw", "--store", folder_ + "/store",
                              "--erase-delay", "700", "--once"});
    QVERIFY(device.WaitForOutput("listening on"));
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", image, "pw");
    QTest::mouseClick(Button(d, IDOK), Qt::LeftButton);
    QTest::qWait(300);  // the device is still erasing: the request is unanswered
    QVERIFY(UpgradeWorkerRunning());
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
    EnableLog upgrade_log(Button(d, IDOK)), close_log(Button(d, IDCANCEL));
    QTRY_COMPARE_WITH_TIMEOUT(Status(d), QStringLiteral("Upgrade successfully."), 10000);
    // Off from the acceptance on, back on with the success.
    QCOMPARE(upgrade_log.states, (QList<bool>{false, true}));
    QCOMPARE(close_log.states, (QList<bool>{false, true}));
    QCOMPARE(Progress(d), 100);
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
    QVERIFY(ReadFile(folder_ + "/store/firmware.img") == ReadFile(image));
    const std::string stored =
        ReadFile(folder_ + "/config/zelquist/HKEY_LOCAL_MACHINE.Software.Orvanta.zelquist.reg");
    QVERIFY(stored.find("\"TARGET_IP\"=\"127.0.0.1\"") != std::string::npos);
    QVERIFY(stored.find("pw") == std::string::npos);
  }

  void failedUpgradeKeepsItsLastStatus() {
    FakeDevice device(Silent, TFTP_PORT);
    CFirmwareUpgradeDlg d;
    d.OnUpgradeNotify(37);  // what an earlier upgrade left
    UpgradeJob.nRepeatTimes = 2;
    Fill(d, "127.0.0.1", Image(1000));
    d.OnOK();
    QTRY_VERIFY(!UpgradeWorkerRunning());
    QTRY_COMPARE(Status(d), QStringLiteral("device not response  retry 2/2"));
    QCOMPARE(Progress(d), 37);
    QVERIFY(Button(d, IDOK)->isEnabled() && Button(d, IDCANCEL)->isEnabled());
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
    QTRY_VERIFY_WITH_TIMEOUT(Button(d, IDCANCEL)->isEnabled(), 5000);
    QTest::keyClick(&d, Qt::Key_Escape);
    QVERIFY(!d.isVisible());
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

  void closingDuringTheRequestEndsPromptly() {
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
    FakeDevice device(Silent, TFTP_PORT);
    CFirmwareUpgradeDlg d;
    d.show();
    Fill(d, "127.0.0.1", Image(1000));
    d.OnOK();
    QTest::qWait(100);
    QVERIFY(UpgradeWorkerRunning());
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(Button(d, IDCANCEL), Qt::LeftButton);
    QVERIFY(timer.elapsed() < 1000);
    QVERIFY(!UpgradeWorkerRunning());
    QVERIFY(!d.isVisible());
  }

  void ampersandUnderlinesInTheStatusLine() {
    CFirmwareUpgradeDlg d;
    SetStatusText("Erase &Flash && retry");
    d.OnUpgradeNotify(UPG_STATUS_TEXT);
    QCOMPARE(Status(d), QStringLiteral("Erase <u>F</u>lash &amp; retry"));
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
      for (int row = 0; row < table->rowCount(); ++row) shown << table->item(row, 2)->text();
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
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains("\t10.0.0.3\t") && lines[1].contains("\t10.0.0.1\t"));
    QVERIFY(lines[0].contains("\\x1b[2JFlash locked"));  // device text shown escaped
  }

  void everyAttemptAddsAJournalLine() {
    ::setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    FakeDevice device(AckEverything, TFTP_PORT);
    const std::string image = Image(3000);
    CFirmwareUpgradeDlg d;
    QSignalSpy ended(&d, &CFirmwareUpgradeDlg::WorkerEnded);
    Fill(d, "127.0.0.1", folder_ + "/missing.img");
    d.OnOK();
    QTRY_COMPARE(ended.count(), 1);
    Fill(d, "127.0.0.1", image, "pw-secret");
    d.OnOK();
    QTRY_COMPARE(ended.count(), 2);
    const std::vector<journal::JournalEntry> entries = journal::ReadJournal();
    QCOMPARE(entries.size(), std::size_t{2});
    QCOMPARE(entries[0].program, std::string("zelquist"));
    QCOMPARE(entries[0].result, std::string("failed"));
    QCOMPARE(entries[0].exit, 3);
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

  void versionRecordIsInTheBinary() {
    const std::string binary = ReadFile(ZELQUIST_BINARY);
    QVERIFY(binary.find("FileVersion=1, 0, 0, 1") != std::string::npos);
  }
};

QTEST_MAIN(UpgradeDialogTest)
#include "upgrade_dialog_test.moc"
