// The Windows build against the Linux peers, run under Wine by tests/windows/wine_tests.sh,
// which runs one case per call (its name as the argument) and sets up what the case needs
// before: a running mountd in a namespace of its own, or the fake payload of
// tests/peers/sshdevice (its power switch and host key are turned from outside). The program
// itself starts nothing; it reaches the device's files through Wine's drive for the root.
//
// REFLASHER_TEST_DEVICE: the device's root tree; REFLASHER_TEST_WORK: the folder with
// firmware/ and the key files; REFLASHER_SCREENSHOT_FILE: where the finished window is saved.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QtTest>

#include "protocols/wf/wf_keys.h"
#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "reflasher/testing/upgrade_rig.h"

namespace {

constexpr int kConnectMs = 45000;  // past the SSH time-out (REFLASHER_SSH_TIMEOUT_S=30 in wine_tests.sh)
constexpr int kUpgradeMs = 120000;

using namespace reflasher::testing;

// Whether the image holds the green of the success line: the window drawn, not only mapped.
bool showsSuccessGreen(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 120 && c.red() < 60 && c.blue() < 130 && c.blue() > 40) return true;
    }
  return false;
}

}  // namespace

class WineTest : public QObject {
  Q_OBJECT

 private:
  reflasher::testing::DeviceFiles device_{qEnvironmentVariable("REFLASHER_TEST_DEVICE")};
  const QString address_ = QStringLiteral("127.0.0.1");

  // The harness collects these lines as the case's result.
  void report(Form& form) {
    for (const QString& line : logText(form).trimmed().split(QLatin1Char('\n'))) qInfo().noquote() << "window:" << line;
  }

  void connectTo(Form& form, const QString& model) { reflasher::testing::connectTo(form, model, address_, kConnectMs); }

 private slots:
  void initTestCase() {
    QVERIFY(QDir::setCurrent(qEnvironmentVariable("REFLASHER_TEST_WORK")));
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    reflasher::reloadSettings();
  }

  void theKeyFileIsTakenOnlyWhenItsOwnersAlone() {
    // Made by the harness: keys/private with mode 0600, keys/shared readable by all.
    const wf::key_load own = wf::load_keys("keys/private");
    QCOMPARE(int(own.source), int(wf::key_source::file));
    QCOMPARE(own.value.key[0], uint8_t(0x00));
    QCOMPARE(own.value.key[1], uint8_t(0x11));
    const wf::key_load shared = wf::load_keys("keys/shared");
    QCOMPARE(int(shared.source), int(wf::key_source::refused));
    QVERIFY(!shared.error.empty());
    QCOMPARE(shared.value.key, wf::default_keys.key);
    QCOMPARE(int(wf::load_keys("keys/none").source), int(wf::key_source::missing));
    QCOMPARE(int(wf::load_keys("keys").source), int(wf::key_source::refused));  // a folder
  }

  void aRunningMountdIsFoundByItsBroadcast() {
    Form form;
    auto* search = form.findChild<QPushButton*>(QStringLiteral("device_pushButton"));
    // mountd starts broadcasting a while after its start; a search gives up after about 5 s
    // without a frame, so it starts once mountd broadcasts.
    QVERIFY(reflasher::testing::broadcastHeard(60000));
    search->click();
    QTRY_COMPARE_WITH_TIMEOUT(field(form)->text(), QStringLiteral("kestrum/192.168.144.108"), 20000);
    QCOMPARE(logText(form), QStringLiteral("Find kestrum/192.168.144.108"));
    report(form);
  }

  void aFullUpgradeEndsWithTheReboot() {
    device_.reset();
    Form form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    connectTo(form, QStringLiteral("kestrum"));
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upgrade successfully.")), kUpgradeMs);
    report(form);
    QCOMPARE(logText(form).trimmed().split(QLatin1Char('\n')),
             reflasher::testing::fullUpgradeLog(QStringLiteral("kestrum"), address_));
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/kvo/version"))), QByteArray("kestrum 2.3.1"));
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/mountd"))), QByteArray("new mountd kestrum 2.3.1"));
    QVERIFY(!QFile::exists(device_.path(QStringLiteral("/opt/bin/kvo/kvo_config.json"))));
    QCOMPARE(readFile(device_.path(QStringLiteral("/tmp/kestrum.kvo"))),
             readFile(QStringLiteral("firmware/kestrum.kvo")));
    QVERIFY(device_.rebooted());

    // The window as the screen shows it, read back through the system's own drawing.
    const QString shotPath = qEnvironmentVariable("REFLASHER_SCREENSHOT_FILE");
    if (!shotPath.isEmpty()) {
      QImage shot;
      const auto grab = [&] {
        const QRect frame = form.frameGeometry();
        shot = form.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
        return showsSuccessGreen(shot);
      };
      QTRY_VERIFY_WITH_TIMEOUT(grab(), 10000);
      QVERIFY(shot.save(shotPath, "PNG"));
    }
  }

  void aDamagedPackageIsFoundBeforeAnythingIsRemoved() {
    device_.reset();
    Form form;
    connectTo(form, QStringLiteral("kestlin"));
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("firmware kestlin is damaged,upgrade stopped.")),
                             kUpgradeMs);
    report(form);
    QVERIFY(!logText(form).contains(QLatin1String("deploying")));
    QVERIFY(device_.oldFirmwareIntact());
    QVERIFY(!device_.rebooted());
    QVERIFY(button(form, "update_pushButton")->isEnabled());
  }

  void aFailedUploadStopsTheUpgrade() {
    device_.reset();
    // The harness made the device's /tmp a file: the package cannot be written there.
    QVERIFY(QFileInfo(device_.path(QStringLiteral("/tmp"))).isFile());
    Form form;
    connectTo(form, QStringLiteral("kestrum"));
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upload kestrum failed,upgrade stopped.")),
                             kUpgradeMs);
    report(form);
    QVERIFY(!logText(form).contains(QLatin1String("upload kestrum successfully")));
    QVERIFY(device_.oldFirmwareIntact());
    QVERIFY(!device_.rebooted());
  }

  void aChangedHostKeyIsRefusedAndNothingSent() {
    // The harness gave the device a new key after the earlier cases logged in.
    device_.reset();
    const QByteArray loginsBefore = readFile(device_.path(QStringLiteral("/var/log/logins")));
    QVERIFY(!loginsBefore.isEmpty());
    Form form;
    field(form)->setText(QStringLiteral("kestrum/") + address_);
    button(form, "connect_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        logText(form).contains(QLatin1String("link device:127.0.0.1 host key mismatch,connection refused.")),
        kConnectMs);
    report(form);
    QVERIFY(!logText(form).contains(QLatin1String("successfully")));
    QVERIFY(!button(form, "update_pushButton")->isEnabled());
    QCOMPARE(readFile(device_.path(QStringLiteral("/var/log/logins"))), loginsBefore);
    QVERIFY(device_.oldFirmwareIntact());
  }
};

QTEST_MAIN(WineTest)
#include "wine_test.moc"
