// The window finds a running mountd from its wf status broadcast. mountd runs in the test's own
// network namespace (eth0 at 192.168.144.108/24 on a veth pair, default route via .1) with a
// private PAYLOAD_ROOT tree; both sides read the same wf key file.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "reflasher/testing/upgrade_rig.h"

namespace {

bool writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QString logText(Form& form) { return form.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(); }
QString field(Form& form) { return form.findChild<QLineEdit*>(QStringLiteral("ip_lineEdit"))->text(); }

constexpr int kBroadcastMs = 60000;  // mountd's start to its first broadcast, on a busy machine
constexpr int kFoundMs = 20000;      // a broadcast to the window, on a busy machine

}  // namespace

class MountdDiscoveryTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir root_;
  QProcess mountd_;

 private slots:
  void initTestCase() {
    QVERIFY(root_.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));  // a line per frame otherwise
    const QString net =
        "ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
        "ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";
    QCOMPARE(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), net}), 0);

    const QString keyFile = root_.filePath(QStringLiteral("opt/site/wf_key"));
    QVERIFY(writeFile(root_.filePath(QStringLiteral("proc/ax_proc/uid")), "ax uid: 0x0123456789abcdef\n"));
    QVERIFY(writeFile(root_.filePath(QStringLiteral("sys/class/thermal/thermal_zone0/temp")), "48250\n"));
    QVERIFY(writeFile(root_.filePath(QStringLiteral("opt/bin/kvo/kvo_config.json")), "{\"Cameratype\": 49}"));
    QVERIFY(writeFile(root_.filePath(QStringLiteral("opt/bin/kvo/ipc/imx415.json")), "[{\"Src\": \"vin://imx415\"}]"));
    QVERIFY(writeFile(root_.filePath(QStringLiteral("opt/bin/kvo/zone_set")), "0\n"));
    QVERIFY(writeFile(keyFile, "key = 00112233445566778899aabbccddeeff\niv = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"));
    QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QDir().mkpath(root_.filePath(QStringLiteral("tmp")));

    qputenv("REFLASHER_WF_KEY", keyFile.toLocal8Bit());
    qputenv("REFLASHER_KNOWN_HOSTS", root_.filePath(QStringLiteral("known_hosts")).toLocal8Bit());
    reflasher::reloadSettings();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PAYLOAD_ROOT"), root_.path());
    env.insert(QStringLiteral("PAYLOAD_CLOCK"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("PAYLOAD_NET_APPLY"), QStringLiteral("log"));
    mountd_.setProcessEnvironment(env);
    mountd_.setWorkingDirectory(root_.path());
    mountd_.setStandardOutputFile(root_.filePath(QStringLiteral("mountd.out")));
    mountd_.setStandardErrorFile(root_.filePath(QStringLiteral("mountd.err")));
    mountd_.start(QStringLiteral(MOUNTD_PROGRAM), QStringList());
    QVERIFY(mountd_.waitForStarted());
  }

  void cleanupTestCase() {
    mountd_.kill();
    mountd_.waitForFinished();
  }

  void aRunningMountdIsFoundByItsBroadcast() {
    Form form;
    auto* search = form.findChild<QPushButton*>(QStringLiteral("device_pushButton"));
    // mountd starts broadcasting a while after its start; a search gives up after about 5 s
    // without a frame, so it starts once mountd broadcasts.
    QVERIFY(reflasher::testing::broadcastHeard(kBroadcastMs));
    search->click();
    QTRY_COMPARE_WITH_TIMEOUT(field(form), QStringLiteral("kestrum/192.168.144.108"), kFoundMs);
    QCOMPARE(logText(form), QStringLiteral("Find kestrum/192.168.144.108"));

    // A new search finds it again: one device-info message comes every 51 frames of 18.5 ms.
    form.findChild<QLineEdit*>(QStringLiteral("ip_lineEdit"))->clear();
    search->click();
    QCOMPARE(logText(form), QStringLiteral("searching device online..."));
    QTRY_COMPARE_WITH_TIMEOUT(field(form), QStringLiteral("kestrum/192.168.144.108"), kFoundMs);
    QCOMPARE(mountd_.state(), QProcess::Running);
  }
};

QTEST_MAIN(MountdDiscoveryTest)
#include "mountd_discovery_test.moc"
