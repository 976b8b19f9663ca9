// A site's own wf key survives an upgrade: the window upgrades the SSH test device (a real
// OpenSSH server chrooting into a busybox tree, tests/peers/sshdevice), whose site key file
// lies outside the install folder the upgrade empties and opens to everyone; then mountd
// starts on the upgraded tree and the window, holding only the site key, finds it by its
// sealed status broadcast. Runs in the test's own network namespace (eth0 on a veth pair).
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "mountd/wf/keys.h"
#include "protocols/wf/wf_keys.h"
#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "reflasher/testing/upgrade_rig.h"
#include "testing/wf_frames.h"
#include "tests/peers/sshdevice/ssh_device.h"

namespace {

const QString kPassword = QStringLiteral("583920");
// The window's SSH time-out: a key exchange on a busy machine may take many seconds.
constexpr char kSshTimeoutS[] = "30";
constexpr int kConnectMs = 45000;  // past the SSH time-out
constexpr int kUpgradeMs = 90000;
constexpr int kBroadcastMs = 60000;  // mountd's start to its first broadcast, on a busy machine
const QByteArray kSiteKey = QByteArray::fromStdString(testkit::WfKeyFileText(testkit::kWfSiteKeys));

using namespace reflasher::testing;

// A firmware package with what mountd needs to start: a zip unpacked into /opt/bin.
bool makePackage(const QString& package) {
  return reflasher::testing::makePackage(package, {{QStringLiteral("kvo/kvo_config.json"), "{\"Cameratype\": 49}"},
                                           {QStringLiteral("kvo/ipc/imx415.json"), "[{\"Src\": \"vin://imx415\"}]"},
                                           {QStringLiteral("kvo/zone_set"), "0\n"},
                                           {QStringLiteral("mountd"), "new mountd"}});
}

}  // namespace

class UpgradeKeyTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir work_;
  testing::SshDevice device_{QStringLiteral("sitekey"), kPassword};
  reflasher::testing::DeviceFiles files_{device_.path(QString())};
  QProcess mountd_;

 private slots:
  void initTestCase() {
    QVERIFY(work_.isValid());
    QVERIFY(QDir::setCurrent(work_.path()));
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QString net =
        "ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
        "ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";
    QCOMPARE(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), net}), 0);
    // The window holds the site key only, as the site's technician's copy does.
    QVERIFY(useSite(QDir(work_.path()), kSiteKey, kPassword, kSshTimeoutS));
    QVERIFY(writeFile(QStringLiteral("firmware/version.txt"), "v2.3.1\n"));
    QVERIFY(makePackage(QStringLiteral("firmware/kestrum.kvo")));
    QVERIFY(device_.create());
    QVERIFY(device_.start());
  }

  void cleanupTestCase() {
    if (mountd_.state() != QProcess::NotRunning) {
      mountd_.kill();
      mountd_.waitForFinished();
    }
    device_.stop();
  }

  void theSiteKeyStaysInForceAfterAnUpgrade() {
    // The device before: the old firmware, and the site key where the site put it.
    const QString keyFile = device_.path(QString::fromLatin1(mountd::wf::wf_key_path));
    files_.reset("bootdelay=1\n");
    if (QTest::currentTestFailed()) return;
    QVERIFY(writeFile(keyFile, kSiteKey));
    QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    Form form;
    form.show();
    reflasher::testing::connectTo(form, QStringLiteral("kestrum"), QStringLiteral("127.0.0.1"), kConnectMs);
    if (QTest::currentTestFailed()) return;
    button(form, "update_pushButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(logText(form).contains(QLatin1String("upgrade successfully.")), kUpgradeMs);
    QCOMPARE(readFile(device_.path(QStringLiteral("/opt/bin/mountd"))), QByteArray("new mountd"));

    // The key file is there, unchanged, and as strict as it was.
    QCOMPARE(readFile(keyFile), QByteArray(kSiteKey));
    QCOMPARE(QFileInfo(keyFile).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    const wf::key_load k = wf::load_keys(keyFile.toStdString());
    QCOMPARE(int(k.source), int(wf::key_source::file));

    // mountd started on the upgraded tree seals with the site key: the window finds it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PAYLOAD_ROOT"), device_.path(QString()));
    env.insert(QStringLiteral("PAYLOAD_CLOCK"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("PAYLOAD_NET_APPLY"), QStringLiteral("log"));
    QVERIFY(writeFile(device_.path(QStringLiteral("/proc/ax_proc/uid")), "ax uid: 0x0123456789abcdef\n"));
    QVERIFY(writeFile(device_.path(QStringLiteral("/sys/class/thermal/thermal_zone0/temp")), "48250\n"));
    QDir().mkpath(device_.path(QStringLiteral("/tmp")));
    mountd_.setProcessEnvironment(env);
    mountd_.setWorkingDirectory(work_.path());
    mountd_.setStandardOutputFile(work_.filePath(QStringLiteral("mountd.out")));
    mountd_.setStandardErrorFile(work_.filePath(QStringLiteral("mountd.err")));
    mountd_.start(QStringLiteral(MOUNTD_PROGRAM), QStringList());
    QVERIFY(mountd_.waitForStarted());
    // The search gives up after about 5 s without a frame: it starts once mountd broadcasts.
    QVERIFY(broadcastHeard(kBroadcastMs));
    Form search;
    field(search)->clear();
    button(search, "device_pushButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(field(search)->text(), QStringLiteral("kestrum/192.168.144.108"), 20000);
    QVERIFY2(readFile(work_.filePath(QStringLiteral("mountd.err"))).contains("key and vector read from"),
             readFile(work_.filePath(QStringLiteral("mountd.err"))).constData());
  }
};

QTEST_MAIN(UpgradeKeyTest)
#include "upgrade_key_test.moc"
