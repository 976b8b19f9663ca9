// A remote shell with a pseudo-terminal on an SshConnection. Used from the connection's thread;
// its signals arrive through that thread's event loop.
#pragma once

#include <QByteArray>

#include "libs/qssh/sshchannel.h"

namespace QSsh {

class SshRemoteProcess : public Internal::ChannelBase {
  Q_OBJECT
 public:
  enum ExitStatus { FailedToStart, CrashExit, NormalExit };

  ~SshRemoteProcess() override;

  // Opens the session channel, asks for a pty and a login shell; `started()` follows, or
  // `closed(FailedToStart)`.
  void start();
  // Queues bytes for the shell's input. -1 when the connection is gone, else the size queued.
  qint64 write(const QByteArray& data);
  QByteArray readAllStandardOutput();
  QByteArray readAllStandardError();
  bool isRunning() const { return running_; }
  int exitCode() const { return exitCode_; }

 signals:
  void started();
  void readyReadStandardOutput();
  void readyReadStandardError();
  void closed(int exitStatus);

 private:
  friend class SshConnection;
  SshRemoteProcess(std::weak_ptr<Internal::Core> core, int id) : ChannelBase(std::move(core), id) {}
  void handleEvent(const Internal::ChannelEvent& event) override;

  bool started_ = false;
  bool running_ = false;
  int exitCode_ = 0;
  QByteArray stdout_;
  QByteArray stderr_;
};

}  // namespace QSsh
