// The whole upgrade from the window against a fake payload: a real OpenSSH server on loopback
// in the test's own namespace, chrooting into a busybox tree with a fake /opt/bin and
// stand-ins for fw_printenv and reboot (tests/peers/sshdevice). Checked through the widgets
// and the device's files.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "reflasher/sshclient.h"
#include "reflasher/testing/upgrade_rig.h"
#include "tests/peers/sshdevice/ssh_device.h"

namespace {

const QString kPassword = QStringLiteral("583920");
// The window's SSH time-out: a key exchange on a busy machine may take many seconds. The case
// that wants the time-out sets a short one of its own.
constexpr char kSshTimeoutS[] = "30";
constexpr int kConnectMs = 45000;  // past the SSH time-out
constexpr int kUpgradeMs = 90000;

using namespace reflasher::testing;

// A firmware package: a zip whose contents unpack into /opt/bin, the folder kvo among them.
bool makePackage(const QString& package, const QByteArray& marker) {
  return reflasher::testing::makePackage(package, {{QStringLiteral("kvo/ipc/camera_kvo.sh"), "#!/bin/sh\n"},
                                           {QStringLiteral("kvo/version"), marker},
                                           {QStringLiteral("mountd"), "new mountd " + marker}});
}

}  // namespace

class UpgradeTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir work_;
  testing::SshDevice device_{QStringLiteral("payload"), kPassword};
  reflasher::testing::DeviceFiles files_{device_.path(QString())};

  // The firmware the device runs before each case.
  void resetDevice(const QByteArray& fwEnv = "bootdelay=1\nsdupdate=LPDDR4\n") { files_.reset(fwEnv); }

  void connectTo(Form& form, const QString& model) {
    reflasher::testing::connectTo(form, model, QStringLiteral("127.0.0.1"), kConnectMs);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!button(form, "connect_pushButton")->isEnabled());
  }

 private slots:
  void initTestCase() {
    QVERIFY(work_.isValid());
    QVERIFY(QDir::setCurrent(work_.path()));
    qputenv("REFLASHER_SSH_PASSWORD", kPassword.toLatin1());
    qputenv("REFLASHER_SSH_TIMEOUT_S", kSshTimeoutS);
    qputenv("REFLASHER_KNOWN_HOSTS", work_.filePath(QStringLiteral("keys/known_hosts")).toLocal8Bit());
    qputenv("REFLASHER_WF_KEY", work_.filePath(QStringLiteral("no_wf_key")).toLocal8Bit());
    reflasher::reloadSettings();
    QVERIFY(writeFile(QStringLiteral("firmware/version.txt"), "v2.3.1\nsecond line\n"));
    QVERIFY(makePackage(QStringLiteral("firmware/kestrum.kvo"), "kestrum 2.3.1"));
    QVERIFY(makePackage(QStringLiteral("firmware/dorlin.kvo"), "dorlin 2.3.1"));
    QVERIFY(makePackage(QStringLiteral("firmware/dorlinx.kvo"), "dorlinx 2.3.1"));
    QVERIFY(writeFile(QStringLiteral("firmware/kestlin.kvo"), QByteArray(4096, 'x')));  // not a zip
    QVERIFY(device_.create());
    QVERIFY(device_.start());
  }

  // Whatever a case did to the device (a reboot, a power cut, /tmp made a file, a new host key),
  // the next finds it on, with the old firmware and a /tmp, and new to the window.
  void cleanup() {
    QFile::remove(work_.filePath(QStringLiteral("keys/known_hosts")));
    files_.repairTmp();
    resetDevice();
    QVERIFY(device_.start());  // powers it off first if it is on
  }

  void theWindowShowsItsVersionAndRejectsBadAddresses() {
    Form form;
    QCOMPARE(form.windowTitle(), QStringLiteral("KVO Upgrade Tool"));
    QCOMPARE(form.size(), QSize(380, 335));
    QCOMPARE(form.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("v2.3.1.08"));
    QVERIFY(!button(form, "update_pushButton")->isEnabled());
    const struct {
      const char* field;
      const char* log;
    } cases[] = {
        {"kestrum", "ip&type err\n"},
        {"kestrum/127.0.0.1/x", "ip&type err\n"},
        {"", "ip&type err\n"},
        {"sarnoth/127.0.0.1", "gimbal type is err!"},
        {"kes;reboot/127.0.0.1", "gimbal type is err!"},  // its package exists: the name is refused
    };
    QVERIFY(writeFile(QStringLiteral("firmware/kes;reboot.kvo"), "x"));
    for (const auto& c : cases) {
      field(form)->setText(QLatin1String(c.field));
      button(form, "connect_pushButton")->click();
      QCOMPARE(logText(form), QString::fromUtf8(c.log));
    }

    // Without version.txt the version comes from the file "test", else the defaults.
    QTemporaryDir other;
    QVERIFY(QDir::setCurrent(other.path()));
    const auto back = qScopeGuard([this] { QVERIFY(QDir::setCurrent(work_.path())); });
    {
      Form defaults;
      QCOMPARE(defaults.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("vf.f.08"));
    }
    QVERIFY(writeFile(QStringLiteral("firmware/test"), "v9.1\n-beta\n"));
    {
      Form fromTest;
      QCOMPARE(fromTest.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("v9.1-beta"));
    }
  }

  void theShellClientConnectsOnceAndCutsOutputAtAZeroByte() {
    sshClient client;
    QSignalSpy states(&client, &sshClient::sigConnectStateChanged);
    QStringList pieces;
    connect(&client, &sshClient::sigDataArrived, this, [&](QString text, QString ip, int port) {
      pieces << text;
      QCOMPARE(ip, QStringLiteral("127.0.0.1"));
      QCOMPARE(port, 22);
    });
    client.slotSend(QStringLiteral("echo dropped\n"));  // not connected: dropped
    client.connectToDevice(QStringLiteral("127.0.0.1"));
    client.slotCreateConnection();  // while connecting: the same connection
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 1, kConnectMs);
    QCOMPARE(states.at(0).at(0).toBool(), true);
    QCOMPARE(states.at(0).at(1).toString(), QStringLiteral("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(client.isShellReady(), kConnectMs);
    client.slotCreateConnection();  // connected: nothing happens
    client.slotSend(QStringLiteral("printf 'x\\0y%s\\n' z\n"));
    // The shell's echo of the command may arrive in the same read as its output, so the piece
    // cut at the zero byte ends with "x" rather than being it.
    const auto cutAtZero = [&] {
      for (const QString& p : pieces)
        if (p.endsWith(QLatin1Char('x'))) return true;
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(cutAtZero(), kConnectMs);
    client.slotSend(QStringLiteral("echo end-$((1+1))\n"));
    QTRY_VERIFY_WITH_TIMEOUT(pieces.join(QString()).contains(QLatin1String("end-2")), kConnectMs);
    const QString all = pieces.join(QString());
    QVERIFY(!all.contains(QLatin1String("yz")));  // the zero byte ends the piece it is in
    QVERIFY(!all.contains(QLatin1String("dropped\r\n")));
    QCOMPARE(states.count(), 1);

    client.closeConnection();
    QVERIFY(!client.isConnected() && !client.isShellReady());
    client.closeConnection();  // closed already: only the flags
    QTest::qWait(200);
    QCOMPARE(states.count(), 1);  // closing emits nothing

    const struct {
      QSsh::SshError code;
      const char* text;
    } names[] = {{QSsh::SshNoError, "ConnectError SshNoError"},
                 {QSsh::SshTimeoutError, "ConnectError SshTimeoutError"},
                 {QSsh::SshHostKeyError, "ConnectError SshHostKeyError"},
                 {QSsh::SshInternalError, "ConnectError SshInternalError"}};
    for (const auto& n : names) QCOMPARE(sshClient::errorText(n.code), QLatin1String(n.text));
  }

  void aFullUpgradeUnpacksThePackageAndEndsWithTheReboot() {
    resetDevice();
    Form form;
    form.show();
    connectTo(form, QStringLiteral("kestrum"));
    if (QTest::currentTestFailed()) return;
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upgrade successfully.")), kUpgradeMs);

    QCOMPARE(logText(form).trimmed().split(QLatin1Char('\n')),
             reflasher::testing::fullUpgradeLog(QStringLiteral("kestrum"), QStringLiteral("127.0.0.1")));
    QVERIFY(!logText(form).contains(kPassword));
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/kvo/version"))), QByteArray("kestrum 2.3.1"));
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/mountd"))), QByteArray("new mountd kestrum 2.3.1"));
    QVERIFY(!QFile::exists(device_.path(QStringLiteral("/opt/bin/kvo/kvo_config.json"))));
    QCOMPARE(QFileInfo(device_.path(QStringLiteral("/opt/bin/kvo/version"))).permissions() & QFile::WriteOther,
             QFile::WriteOther);
    QCOMPARE(readFile(device_.path(QStringLiteral("/tmp/kestrum.kvo"))),
             readFile(QStringLiteral("firmware/kestrum.kvo")));
    QVERIFY(files_.rebooted());
    QCOMPARE(field(form)->text(), QStringLiteral("kestrum/127.0.0.1"));
    for (const char* name : {"connect_pushButton", "update_pushButton", "device_pushButton"})
      QVERIFY2(button(form, name)->isEnabled(), name);

    // With REFLASHER_SCREENSHOT set (a command, run under Xvfb), the finished window is captured.
    if (qEnvironmentVariableIsSet("REFLASHER_SCREENSHOT")) {
      QTest::qWait(300);
      QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), qEnvironmentVariable("REFLASHER_SCREENSHOT")});
    }
  }

  void aDorlinWithDdrMemoryGetsTheDorlinxPackage() {
    resetDevice("bootdelay=1\nsdupdate=DDR3\n");
    Form form;
    connectTo(form, QStringLiteral("dorlin"));
    if (QTest::currentTestFailed()) return;
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upgrade successfully.")), kUpgradeMs);
    QVERIFY(logText(form).contains(QLatin1String("uploading firmware dorlin...")));
    QVERIFY(logText(form).contains(QLatin1String("deploy dorlin successfully")));
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/kvo/version"))), QByteArray("dorlinx 2.3.1"));
  }

  void aMissingVariantPackageEndsTheConnection() {
    resetDevice("sdupdate=DDR3\n");
    QVERIFY(QFile::rename(QStringLiteral("firmware/dorlinx.kvo"), QStringLiteral("firmware/dorlinx.hold")));
    const auto putBack = qScopeGuard([] {
      QVERIFY(QFile::rename(QStringLiteral("firmware/dorlinx.hold"), QStringLiteral("firmware/dorlinx.kvo")));
    });
    Form form;
    connectTo(form, QStringLiteral("dorlin"));
    if (QTest::currentTestFailed()) return;
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("firmware missing!")), kConnectMs);
    QVERIFY(!button(form, "update_pushButton")->isEnabled());
    QVERIFY(button(form, "connect_pushButton")->isEnabled());
    QVERIFY(files_.oldFirmwareIntact());
  }

  void aDamagedPackageIsFoundBeforeAnythingIsRemoved() {
    resetDevice();
    Form form;
    connectTo(form, QStringLiteral("kestlin"));
    if (QTest::currentTestFailed()) return;
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("firmware kestlin is damaged,upgrade stopped.")),
                             kUpgradeMs);
    QTest::qWait(500);
    QVERIFY(!logText(form).contains(QLatin1String("deploying")));
    QVERIFY(files_.oldFirmwareIntact());
    QVERIFY(!files_.rebooted());
    QVERIFY(button(form, "update_pushButton")->isEnabled());
  }

  void aFailedUploadStopsTheUpgrade() {
    resetDevice();
    // /tmp of the device is a file now: the package cannot be written there (cleanup() mends it).
    const QString tmp = device_.path(QStringLiteral("/tmp"));
    QVERIFY(QDir(tmp).removeRecursively());
    QVERIFY(writeFile(tmp, "not a folder"));
    Form form;
    connectTo(form, QStringLiteral("kestrum"));
    if (QTest::currentTestFailed()) return;
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upload kestrum failed,upgrade stopped.")),
                             kUpgradeMs);
    QVERIFY(!logText(form).contains(QLatin1String("upload kestrum successfully")));
    QVERIFY(files_.oldFirmwareIntact());
    QVERIFY(!files_.rebooted());
  }

  void aConnectionBreakDuringTheUpgradeIsReportedAndNothingRemoved() {
    resetDevice();
    Form form;
    connectTo(form, QStringLiteral("kestrum"));
    if (QTest::currentTestFailed()) return;
    // The device goes away while the programs are being stopped.
    QTimer::singleShot(300, this, [this] { device_.stop(); });
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        logText(form).contains(QLatin1String("device:127.0.0.1 connection break,please check network.")), kUpgradeMs);
    QTest::qWait(1000);
    QVERIFY(!logText(form).contains(QLatin1String("deploying")));
    QVERIFY(!logText(form).contains(QLatin1String("upgrade successfully.")));
    QVERIFY(files_.oldFirmwareIntact());
  }

  void aDeviceThatDoesNotAnswerTimesOut() {
    qputenv("REFLASHER_SSH_TIMEOUT_S", "3");
    reflasher::reloadSettings();
    const auto restore = qScopeGuard([] {
      qputenv("REFLASHER_SSH_TIMEOUT_S", kSshTimeoutS);
      reflasher::reloadSettings();
    });
    QTcpServer silent;  // takes the TCP connection, never speaks SSH
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.3")), 22));
    Form form;
    field(form)->setText(QStringLiteral("kestrum/127.0.0.3"));
    button(form, "connect_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        logText(form).contains(QLatin1String("link device:127.0.0.3 timeout,please check device.")), kConnectMs);
    QVERIFY(button(form, "connect_pushButton")->isEnabled());
    QVERIFY(!button(form, "update_pushButton")->isEnabled());
  }

  void aChangedHostKeyIsRefusedAndNothingSent() {
    resetDevice();
    {
      Form first;  // a login, so the device's key is remembered
      connectTo(first, QStringLiteral("kestrum"));
      if (QTest::currentTestFailed()) return;
    }
    QVERIFY(device_.stop());  // off, its sessions have ended: the log of logins is complete
    const QByteArray loginsBefore = readFile(device_.path(QStringLiteral("/var/log/logins")));
    QVERIFY(!loginsBefore.isEmpty());
    QVERIFY(device_.rekey());
    QVERIFY(device_.start());
    Form form;
    field(form)->setText(QStringLiteral("kestrum/127.0.0.1"));
    button(form, "connect_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        logText(form).contains(QLatin1String("link device:127.0.0.1 host key mismatch,connection refused.")),
        kConnectMs);
    QTest::qWait(1000);
    QVERIFY(!logText(form).contains(QLatin1String("successfully")));
    QVERIFY(!button(form, "update_pushButton")->isEnabled());
    QCOMPARE(readFile(device_.path(QStringLiteral("/var/log/logins"))), loginsBefore);
    QVERIFY(files_.oldFirmwareIntact());
  }
};

QTEST_MAIN(UpgradeTest)
#include "upgrade_test.moc"
