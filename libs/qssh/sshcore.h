// The worker behind one SshConnection: a thread that owns the libssh session and its socket,
// takes commands from the connection's thread through a queue and reports back by queued calls
// on the connection object. Internal to qssh.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/qssh/sftpchannel.h"
#include "libs/qssh/socket_io.h"
#include "libs/qssh/sshchannel.h"
#include "libs/qssh/sshconnection.h"
#include "libs/qssh/sshremoteprocess.h"

namespace QSsh::Internal {

struct WorkerChannel;

// The worker's reports to its connection, in order. They pass under a mutex of the standard
// library rather than inside Qt's queued events: Qt's own locks are invisible to
// ThreadSanitizer, and so would be the hand-over of every report's contents.
struct Reports {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
};

class Core {
 public:
  // `sink` gets every report through its event loop; it must outlive stop().
  Core(SshConnection* sink, int generation, const SshConnectionParameters& parameters);
  ~Core();

  void start();
  // Wakes the worker out of any network wait, ends the session and joins the thread. Quick:
  // a blocked libssh call returns once its socket is shut down. Connection thread only.
  void stop();

  // Commands; thread-safe, carried out in order on the worker.
  void openShell(int id);
  void write(int id, QByteArray data);
  void openSftp(int id);
  void upload(int id, quint32 job, QString localPath, QString remotePath, SftpOverwriteMode mode);
  void closeChannel(int id);

 private:
  void run();
  bool establish();
  bool connectSocket();
  bool checkHostKey();
  bool authenticate();
  void service();
  void failConnection(SshError code, const QString& text);
  void postChannel(int id, ChannelEvent event);
  void post(std::function<void(SshConnection&)> call);
  void push(std::function<void()> command);
  void closeAll();
  int remainingMs() const;

  SshConnection* sink_;
  const std::shared_ptr<Reports> reports_;
  const int generation_;
  const SshConnectionParameters parameters_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  io::Waker waker_;

  std::mutex mutex_;  // guards commands_ and fd_ (stop() shuts the socket down under it)
  std::deque<std::function<void()>> commands_;
  io::Socket fd_ = io::kNoSocket;

  // Worker thread only.
  void* session_ = nullptr;  // ssh_session
  std::map<int, std::unique_ptr<WorkerChannel>> channels_;
  long long deadlineMs_ = 0;
  bool lost_ = false;
};

}  // namespace QSsh::Internal
