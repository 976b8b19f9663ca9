// An emulated payload upgraded end to end by reflasher's window with the device build's firmware
// package. The device: the device build's armhf system (its sysroot) under a writable layer of
// its own, an armhf busybox for its shell and tools, and this machine's OpenSSH server chrooting
// into it (tests/peers/sshdevice); every program of its own, the shell reflasher talks to
// included, is ARM code that qemu-user runs through the kernel's binfmt_misc handler. It lives in
// a network namespace of its own, eth0 at 192.168.144.108 on a veth pair whose other end, at
// 192.168.144.20, is the test's side. Its start-up (/etc/init.d/rcS) starts what /opt/bin holds;
// what the SoC's drivers would show, the chip's id, the temperature and the serial lines, stands
// in under /hw, the programs' PAYLOAD_ROOT: the gimbal board is this build's emulator on a
// pseudo-terminal, the aircraft's line an idle one.
//
// The device boots an old firmware (the package's mountd, no visiond), which the window finds by
// its broadcast; the window upgrades it; the device powers off at the reboot and the test powers
// it on again; the new mountd is found again and drives the gimbal board, and the new visiond's
// stream plays in ffprobe.
#include <pty.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>

#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "reflasher/testing/upgrade_rig.h"
#include "testing/run.h"
#include "testing/wait.h"
#include "tests/peers/sshdevice/ssh_device.h"

namespace {

using namespace std::chrono_literals;
using namespace reflasher::testing;

const QString kPassword = QStringLiteral("583920");
const QString kModel = QStringLiteral("kestrum");
const QString kDeviceAddress = QStringLiteral("192.168.144.108");
const QString kNetns = QStringLiteral("/run/netns/kestrum");
const QByteArray kSiteKey = "key = 00112233445566778899aabbccddeeff\niv = 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
// Everything the device does runs emulated, on a machine that may be busy.
constexpr char kSshTimeoutS[] = "60";
constexpr int kConnectMs = 90000;     // past the SSH time-out
constexpr int kUpgradeMs = 300000;    // the upload, and the unpacking by the emulated unzip
constexpr int kBroadcastMs = 180000;  // power on to mountd's first broadcast
constexpr int kFoundMs = 30000;       // a search once the broadcast is heard
constexpr auto kStreamLimit = 600s;   // power on to visiond's stream
constexpr auto kBoardLimit = 120s;    // mountd's start to its first frame to the gimbal board

// The device's start-up: visiond and mountd of /opt/bin, each one's output in
// /var/log/<name>.log and a line when it ends.
constexpr char kStartUp[] = R"(#!/bin/sh
# The payload's start-up: what /opt/bin holds, each program's output in /var/log/<name>.log and
# a line when it ends. The SoC's drivers stand in under /hw.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PAYLOAD_ROOT=/hw PAYLOAD_CLOCK=virtual
cd /opt/bin || exit 0
echo "boot:" $(ls) >> /var/log/boot
if [ -x ./visiond ]; then
  (./visiond -c kvo/ipc/imx415.json; echo "visiond ended $?") >> /var/log/visiond.log 2>&1 &
fi
if [ -x ./mountd ]; then
  (./mountd; echo "mountd ended $?") >> /var/log/mountd.log 2>&1 &
fi
)";

struct DevicePaths {
  QString package;  // the firmware package
  QString system;   // the armhf sysroot: the device's system
  QString busybox;  // the device's shell and tools
};

DevicePaths devicePaths() {
  const QString cache =
      qEnvironmentVariable("PAYLOAD_DEVICE_CACHE", QDir::homePath() + QStringLiteral("/.cache/payload-armhf"));
  return {qEnvironmentVariable("PAYLOAD_DEVICE_PACKAGE", QStringLiteral(DEVICE_PACKAGE)), cache + "/sysroot",
          cache + "/device-tools/bin/busybox"};
}

// Why the test cannot run here, or nothing.
QString missing(const DevicePaths& p) {
  if (!QFileInfo(p.package).isFile())
    return QStringLiteral("no firmware package %1 (scripts/build-device package makes it)").arg(p.package);
  if (!QFileInfo::exists(p.system + "/.payload-recipe") ||
      !QFileInfo::exists(p.system + "/usr/lib/ld-linux-armhf.so.3"))
    return QStringLiteral("no armhf sysroot at %1 (scripts/build-device sysroot makes it)").arg(p.system);
  if (!QFileInfo(p.busybox).isExecutable())
    return QStringLiteral("no device tools at %1 (scripts/build-device tools makes them)").arg(p.busybox);
  // F: the handler is opened when registered, so it runs ARM programs inside the device's chroot.
  const QByteArray binfmt = readFile(QStringLiteral("/proc/sys/fs/binfmt_misc/qemu-arm"));
  QByteArray flags;
  for (const QByteArray& line : binfmt.split('\n'))
    if (line.startsWith("flags:")) flags = line.mid(6);
  if (!binfmt.startsWith("enabled") || !flags.contains('F'))
    return QStringLiteral(
        "binfmt_misc does not run ARM programs through qemu-user with a fixed handler "
        "(/proc/sys/fs/binfmt_misc/qemu-arm, flag F; scripts/build-device enables it)");
  for (const char* tool : {"ffprobe", "unzip", "ip", "nsenter", "setpriv", "chroot", "mountpoint"})
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
      return QStringLiteral("no %1 on this machine").arg(QLatin1String(tool));
  return {};
}

bool shell(const QString& line) { return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), line}) == 0; }

// The last `bytes` of a file, for failure messages.
QByteArray tail(const QString& path, int bytes = 1500) { return readFile(path).right(bytes); }

}  // namespace

class DeviceUpgradeTest : public QObject {
  Q_OBJECT

 public:
  explicit DeviceUpgradeTest(DevicePaths paths) : paths_(std::move(paths)) {}

 private:
  DevicePaths paths_;
  const QString keep_ = QDir::currentPath() + QStringLiteral("/device_upgrade_test.logs");  // the last run's logs
  QTemporaryDir work_;
  testing::SshDevice device_{kModel, kPassword, kDeviceAddress};
  QProcess board_;
  int aircraftLine_ = -1;  // the master of the aircraft's serial line, drained while the test runs
  std::jthread drain_;
  std::unique_ptr<Form> form_;
  bool foundBefore_ = false;
  bool upgraded_ = false;

  QString boardOutput() { return QString::fromUtf8(readFile(work_.filePath(QStringLiteral("gimbal_board.out")))); }
  QByteArray deviceLogs() {
    QByteArray all;
    for (const char* name : {"/var/log/boot", "/var/log/mountd.log", "/var/log/visiond.log"})
      all += QByteArray("--- ") + name + "\n" + tail(device_.path(QLatin1String(name)));
    all += "--- boot.log\n" + tail(QStringLiteral("/run/devices/kestrum/boot.log"));
    all += "--- sshd.log\n" + tail(QStringLiteral("/run/devices/kestrum/sshd.log"));
    return all;
  }

  // A search from the window until it fills the address field (once mountd is heard: a search
  // gives up after about 5 s without a frame).
  void searchFinds(Form& form, const QString& expected) {
    QVERIFY2(broadcastHeard(kBroadcastMs), deviceLogs().constData());
    field(form)->clear();
    button(form, "device_pushButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(field(form)->text(), expected, kFoundMs);
  }

 private slots:
  void initTestCase() {
    QVERIFY(work_.isValid());
    QVERIFY(QDir::setCurrent(work_.path()));
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));  // a line per frame otherwise

    // The device's network: its own namespace, one veth pair to this side.
    QVERIFY(shell(QStringLiteral(
        "ip link set lo up && ip netns add kestrum && ip link add peer0 type veth peer name eth0 netns kestrum && "
        "ip addr add 192.168.144.20/24 dev peer0 && ip link set peer0 up && "
        "ip -n kestrum link set lo up && ip -n kestrum addr add 192.168.144.108/24 dev eth0 && "
        "ip -n kestrum link set eth0 up && ip -n kestrum route add default via 192.168.144.1")));

    // The window: its firmware folder holds the package, the site's key is its wf key.
    QVERIFY(QDir().mkpath(QStringLiteral("firmware")));
    QVERIFY(QFile::copy(paths_.package, QStringLiteral("firmware/kestrum.kvo")));
    QVERIFY(writeFile(QStringLiteral("firmware/version.txt"), "v2.3.1\n"));
    QVERIFY(useSite(QDir(work_.path()), kSiteKey, kPassword, kSshTimeoutS));

    // The device.
    QVERIFY(device_.create({QStringLiteral("--system"), paths_.system, QStringLiteral("--busybox"), paths_.busybox,
                            QStringLiteral("--netns"), kNetns}));
    QVERIFY(writeFile(device_.path(QStringLiteral("/etc/init.d/rcS")), kStartUp));
    QVERIFY(QFile::setPermissions(device_.path(QStringLiteral("/etc/init.d/rcS")), QFileDevice::Permissions(0x7755)));
    // The site's key, outside the folder an upgrade empties.
    QVERIFY(writeFile(device_.path(QStringLiteral("/opt/site/wf_key")), kSiteKey));
    QVERIFY(QFile::setPermissions(device_.path(QStringLiteral("/opt/site/wf_key")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // What the SoC's drivers show, as the programs read it under PAYLOAD_ROOT=/hw; the rest of
    // the device's paths are its own.
    QVERIFY(writeFile(device_.path(QStringLiteral("/hw/proc/ax_proc/uid")), "ax uid: 0x0123456789abcdef\n"));
    QVERIFY(writeFile(device_.path(QStringLiteral("/hw/sys/class/thermal/thermal_zone0/temp")), "48250\n"));
    QVERIFY(QDir().mkpath(device_.path(QStringLiteral("/hw/dev"))));
    for (const char* d : {"opt", "tmp", "mnt", "var"})
      QCOMPARE(::symlink((QByteArray("/") + d).constData(),
                         device_.path(QStringLiteral("/hw/") + d).toLocal8Bit().constData()),
               0);
    // The gimbal board on /dev/ttyS3 (the package's Gimbalchn), the aircraft's line on /dev/ttyS4.
    board_.setStandardOutputFile(work_.filePath(QStringLiteral("gimbal_board.out")));
    board_.setStandardErrorFile(work_.filePath(QStringLiteral("gimbal_board.out")));
    board_.start(
        QStringLiteral(GIMBAL_BOARD_PROGRAM),
        {QStringLiteral("--link"), device_.path(QStringLiteral("/hw/dev/ttyS3")), QStringLiteral("--verbose")});
    QVERIFY(board_.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(boardOutput().contains(QLatin1String("listening on")), 30000);
    int slave = -1;
    char name[64] = {};
    QCOMPARE(::openpty(&aircraftLine_, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    QCOMPARE(::symlink(name, device_.path(QStringLiteral("/hw/dev/ttyS4")).toLocal8Bit().constData()), 0);
    drain_ = std::jthread([fd = aircraftLine_](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) < 0) ::poll(nullptr, 0, 100);  // no opener yet
      }
    });

    // The old firmware: the package's mountd with its configuration, without visiond.
    const QString optBin = device_.path(QStringLiteral("/opt/bin"));
    const testkit::RunResult unzip =
        testkit::Run({"unzip", "-q", paths_.package.toStdString(), "-x", "visiond", "-d", optBin.toStdString()});
    QVERIFY2(unzip.status == 0, unzip.err.c_str());
    QVERIFY(writeFile(optBin + "/old-firmware", "v2.2.0\n"));
    QVERIFY(!QFile::exists(optBin + "/visiond"));
    QVERIFY(device_.start());
  }

  void cleanupTestCase() {
    form_.reset();
    device_.stop();
    // What the device and the board said, kept beside the test for a look after a failure.
    QDir(keep_).removeRecursively();
    QDir().mkpath(keep_);
    for (const QString& log : QDir(device_.path(QStringLiteral("/var/log"))).entryList(QDir::Files))
      QFile::copy(device_.path(QStringLiteral("/var/log/")) + log, keep_ + "/" + log);
    for (const char* log : {"boot.log", "sshd.log"})
      QFile::copy(QStringLiteral("/run/devices/kestrum/") + log, keep_ + "/device-" + log);
    if (board_.state() != QProcess::NotRunning) {
      board_.terminate();
      if (!board_.waitForFinished(10000)) {
        board_.kill();
        board_.waitForFinished();
      }
    }
    drain_ = std::jthread();
    if (aircraftLine_ >= 0) ::close(aircraftLine_);
    QFile::copy(work_.filePath(QStringLiteral("gimbal_board.out")), keep_ + "/gimbal_board.out");
  }

  void theOldFirmwareIsFoundByItsBroadcast() {
    form_ = std::make_unique<Form>();
    form_->show();
    searchFinds(*form_, kModel + "/" + kDeviceAddress);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(logText(*form_), "Find " + kModel + "/" + kDeviceAddress);
    foundBefore_ = true;
  }

  void theWindowUpgradesTheDeviceWithThePackageAndItReboots() {
    if (!foundBefore_) QSKIP("the device was not found");
    Form& form = *form_;
    // Connect works from what the search put into the address field.
    button(form, "connect_pushButton")->click();
    const QString linked = QStringLiteral("link device:%1 successfully").arg(kDeviceAddress);
    QVERIFY2(QTest::qWaitFor([&] { return logText(form).contains(linked); }, kConnectMs), qPrintable(logText(form)));
    QVERIFY(button(form, "update_pushButton")->isEnabled());
    button(form, "update_pushButton")->click();
    QVERIFY2(
        QTest::qWaitFor([&] { return logText(form).contains(QLatin1String("upgrade successfully.")); }, kUpgradeMs),
        qPrintable(logText(form) + "\n" + deviceLogs()));
    QCOMPARE(logText(form).trimmed().split(QLatin1Char('\n')), fullUpgradeLog(kModel, kDeviceAddress));

    // The running mountd was stopped by name, before the reboot took the rest.
    QVERIFY2(readFile(device_.path(QStringLiteral("/var/log/mountd.log"))).contains("mountd ended 143"),
             deviceLogs().constData());
    // /opt/bin holds the package and nothing else; its kvo folder is open to everyone.
    const testkit::RunResult listing = testkit::Run({"unzip", "-Z1", paths_.package.toStdString()});
    QCOMPARE(listing.status, 0);
    QStringList packed;
    for (const QString& entry : QString::fromStdString(listing.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (!entry.endsWith(QLatin1Char('/'))) packed << entry.trimmed();
    packed.sort();
    const QString optBin = device_.path(QStringLiteral("/opt/bin"));
    QStringList present;
    QDirIterator it(optBin, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) present << QDir(optBin).relativeFilePath(it.next());
    present.sort();
    QCOMPARE(present, packed);
    const testkit::RunResult visiond = testkit::Run({"unzip", "-p", paths_.package.toStdString(), "visiond"});
    QCOMPARE(visiond.status, 0);
    QVERIFY(readFile(optBin + "/visiond") == QByteArray::fromStdString(visiond.out));
    QCOMPARE(QFileInfo(optBin + "/kvo/kvo_config.json").permissions() & QFile::WriteOther, QFile::WriteOther);
    QVERIFY(
        QTest::qWaitFor([&] { return readFile(device_.path(QStringLiteral("/var/log/power"))) == "reboot\n"; }, 30000));
    upgraded_ = true;
  }

  void theUpgradedDeviceIsFoundAgainDrivesTheGimbalAndStreams() {
    if (!upgraded_) QSKIP("the upgrade did not finish");
    const qsizetype boardBefore = boardOutput().size();
    QVERIFY(device_.start());  // power on (after it is surely off)

    Form search;
    searchFinds(search, kModel + "/" + kDeviceAddress);
    if (QTest::currentTestFailed()) return;

    // The new mountd commands the gimbal board over its serial line.
    QVERIFY2(testkit::WaitFor([&] { return boardOutput().indexOf(QLatin1String("frame "), boardBefore) >= 0; },
                              kBoardLimit, 200ms),
             qPrintable(boardOutput().right(800) + "\n" + deviceLogs()));

    // visiond's channel 0 as the package configures it, over RTSP from the ground side.
    const std::string url = "rtsp://" + kDeviceAddress.toStdString() + ":554/live0";
    std::string last;
    const bool playing = testkit::WaitFor(
        [&] {
          // The stream's first pictures decoded, not only its description read.
          const testkit::RunResult r =
              testkit::Run({"ffprobe", "-v", "error", "-timeout", "20000000", "-rtsp_transport", "tcp",
                            "-select_streams", "v:0", "-read_intervals", "%+#5", "-count_frames", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", url},
                           90s);
          last = r.out + r.err;
          const QStringList got = QString::fromStdString(r.out).trimmed().split(QLatin1Char(','));
          return r.status == 0 && got.size() == 4 && got.mid(0, 3) == QStringList{"h264", "1920", "1080"} &&
                 got[3].toInt() > 0;
        },
        kStreamLimit, 1s);
    QVERIFY2(playing, (last + "\n" + deviceLogs().toStdString()).c_str());
    // Both programs still run.
    const QByteArray logs = deviceLogs();
    QVERIFY2(!logs.contains("visiond ended") && !logs.contains("mountd ended"), logs.constData());
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const DevicePaths paths = devicePaths();
  if (const QString why = missing(paths); !why.isEmpty()) {
    std::fprintf(stderr, "skipped: %s\n", qPrintable(why));
    return 77;
  }
  DeviceUpgradeTest test(paths);
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "device_upgrade_test.moc"
