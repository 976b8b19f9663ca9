// A fake payload with a real OpenSSH server, for QtTest programs run by run_in_netns.sh
// (payload_qt_test ... NETNS). Each call runs ssh_device.sh and waits for it.
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testing {

class SshDevice {
 public:
  SshDevice(const QString& name, const QString& password, const QString& address = QStringLiteral("127.0.0.1"))
      : dir_(QStringLiteral("/run/devices/") + name), password_(password), address_(address) {}
  ~SshDevice() { stop(); }

  // `options` as ssh_device.sh takes them after the address (--system ROOT and so on).
  bool create(const QStringList& options = {}) {
    return run(QStringList{QStringLiteral("create"), dir_, password_, address_} + options);
  }
  bool start() { return run({QStringLiteral("start"), dir_}); }
  bool stop() { return run({QStringLiteral("stop"), dir_}); }
  bool rekey() { return run({QStringLiteral("rekey"), dir_}); }

  const QString& address() const { return address_; }
  // Where a path of the device lies on this machine: path("/opt/bin") is inside the tree.
  QString path(const QString& devicePath) const { return dir_ + QStringLiteral("/root") + devicePath; }

 private:
  bool run(QStringList args) const {
    return QProcess::execute(QStringLiteral(PAYLOAD_SOURCE_DIR "/tests/peers/sshdevice/ssh_device.sh"), args) == 0;
  }
  QString dir_;
  QString password_;
  QString address_;
};

}  // namespace testing
