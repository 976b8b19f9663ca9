// What the window's upgrade tests share: the device's files seen from this machine (a fake
// payload's root tree: tests/peers/sshdevice on Linux, the same tree through Wine's drive), the
// firmware packages they upload, the window's widgets by name, and a wait for a device's
// broadcast. Portable: the Windows build's test program uses it too, so only Qt here. Used from
// the GUI thread.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUdpSocket>
#include <QtTest>

#include <utility>

#include "reflasher/form.h"
#include "reflasher/settings.h"

namespace reflasher::testing {

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// The window's settings for a site: its wf key file in `dir` (the owner's alone, as a
// technician's copy), the SSH password and time-out, and the remembered hosts in dir/keys.
inline bool useSite(const QDir& dir, const QByteArray& siteKey, const QString& password, const char* timeoutS) {
  const QString keyFile = dir.filePath(QStringLiteral("site_wf_key"));
  if (!writeFile(keyFile, siteKey) || !QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    return false;
  qputenv("REFLASHER_WF_KEY", keyFile.toLocal8Bit());
  qputenv("REFLASHER_SSH_PASSWORD", password.toLatin1());
  qputenv("REFLASHER_SSH_TIMEOUT_S", timeoutS);
  qputenv("REFLASHER_KNOWN_HOSTS", dir.filePath(QStringLiteral("keys/known_hosts")).toLocal8Bit());
  reflasher::reloadSettings();
  return true;
}

// A firmware package: a zip of the files (paths relative to /opt/bin, where it unpacks).
inline bool makePackage(const QString& package, const QList<QPair<QString, QByteArray>>& files) {
  QTemporaryDir stage;
  for (const auto& file : files)
    if (!writeFile(stage.filePath(file.first), file.second)) return false;
  QProcess zip;
  zip.setWorkingDirectory(stage.path());
  zip.start(QStringLiteral("zip"), {"-qr", QFileInfo(package).absoluteFilePath(), "."});
  return zip.waitForFinished(30000) && zip.exitCode() == 0;
}

// The device's files under its root tree on this machine.
class DeviceFiles {
 public:
  explicit DeviceFiles(QString root) : root_(std::move(root)) {}

  // Where a path of the device lies here: path("/opt/bin") is inside the tree.
  QString path(const QString& devicePath) const { return root_ + devicePath; }

  // The old firmware the device runs before each case; /etc/fw_env too when `fwEnv` is given.
  void reset(const QByteArray& fwEnv = QByteArray()) {
    QDir(path(QStringLiteral("/opt/bin"))).removeRecursively();
    QVERIFY(writeFile(path(QStringLiteral("/opt/bin/mountd")), "old mountd"));
    QVERIFY(writeFile(path(QStringLiteral("/opt/bin/kvo/kvo_config.json")), "{}"));
    if (!fwEnv.isEmpty()) QVERIFY(writeFile(path(QStringLiteral("/etc/fw_env")), fwEnv));
    QFile::remove(path(QStringLiteral("/var/log/power")));
    QFile::remove(path(QStringLiteral("/tmp/kestrum.kvo")));
  }
  // /tmp a folder open to all again, after a case made it a file. Not part of reset(): the
  // Windows harness breaks /tmp itself before the case that needs it so.
  void repairTmp() {
    const QString tmp = path(QStringLiteral("/tmp"));
    if (QFileInfo(tmp).isDir()) return;
    QFile::remove(tmp);
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(QFile::setPermissions(tmp, QFileDevice::Permissions(0x7777)));
  }
  bool oldFirmwareIntact() const {
    return readFile(path(QStringLiteral("/opt/bin/mountd"))) == "old mountd" &&
           QFile::exists(path(QStringLiteral("/opt/bin/kvo/kvo_config.json")));
  }
  // The device's reboot stand-in leaves this file.
  bool rebooted() const { return QFile::exists(path(QStringLiteral("/var/log/power"))); }

 private:
  QString root_;
};

// The window's widgets the tests drive.
inline QString logText(Form& form) {
  return form.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText();
}
inline QPushButton* button(Form& form, const char* name) { return form.findChild<QPushButton*>(QLatin1String(name)); }
inline QLineEdit* field(Form& form) { return form.findChild<QLineEdit*>(QStringLiteral("ip_lineEdit")); }

// Enters "model/address" and connects; the window says so and offers the upgrade. A failure
// costs timeoutMs, not the three times of QTRY's report, and shows the window's log.
inline void connectTo(Form& form, const QString& model, const QString& address, int timeoutMs) {
  field(form)->setText(model + QLatin1Char('/') + address);
  button(form, "connect_pushButton")->click();
  const QString linked = QStringLiteral("link device:%1 successfully").arg(address);
  QVERIFY2(QTest::qWaitFor([&] { return logText(form).contains(linked); }, timeoutMs), qPrintable(logText(form)));
  QVERIFY(button(form, "update_pushButton")->isEnabled());
}

// Waits up to timeoutMs for a datagram to the window's discovery port: a device has begun its
// status broadcast. A search gives up after about 5 s without one, and a device started a moment
// ago on a busy machine may take longer than that to begin.
inline bool broadcastHeard(int timeoutMs) {
  QUdpSocket probe;  // shares the port with the window's search
  if (!probe.bind(QHostAddress::AnyIPv4, Form::kDiscoveryPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
    return false;
  return probe.hasPendingDatagrams() || probe.waitForReadyRead(timeoutMs);
}

// The window's log of a whole upgrade of `model` at `address`, line by line.
inline QStringList fullUpgradeLog(const QString& model, const QString& address) {
  return {
      QStringLiteral("waiting for link device:%1 ....").arg(address),
      QStringLiteral("link device:%1 successfully,please click \"Upgrade\" button.").arg(address),
      QStringLiteral("start upgrading..."),
      QStringLiteral("uploading firmware %1...").arg(model),
      QStringLiteral("upload %1 successfully").arg(model),
      QStringLiteral("deploying firmware %1...").arg(model),
      QStringLiteral("deploy %1 successfully").arg(model),
      QStringLiteral("saving configure..."),
      QStringLiteral("upgrade successfully."),
  };
}

}  // namespace reflasher::testing
