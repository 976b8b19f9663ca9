/*
 * Runs one SSH session on a thread of its own: it connects, checks the host key, logs in, then
 * loops over queued commands, shell output and upload steps. The public commands append closures
 * to a queue and wake the worker, which alone makes the libssh calls. Results travel back as
 * closures in the shared report queue, with one queued deliverReport() for each. A failure sets
 * lost_ and a stop sets stopping_; either one ends the loop, after which the channels, the session
 * and the socket are released in that order.
 */
#include "libs/qssh/sshcore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <chrono>

namespace QSsh::Internal {
namespace {

constexpr int kIdlePollMs = 50;  // shell output reaches the caller within this
// A channel sends at most one chunk per pass of service(), so commands and shell output get their
// turn during a long upload.
constexpr qint64 kUploadChunkBytes = 32 * 1024;
constexpr int kReadChunkBytes = 16 * 1024;

// The steady clock keeps the deadline right when the system time is changed.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ssh_session S(void* p) { return static_cast<ssh_session>(p); }

// libssh reports failures as text only; the kind is read from it.
SshError classify(const QString& text) {
  // Time-outs are tested first because such a text may also name the socket: "Socket error: timed
  // out" gives SshTimeoutError, not SshSocketError.
  if (text.contains(QLatin1String("timeout"), Qt::CaseInsensitive) ||
      text.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
    return SshTimeoutError;
  if (text.contains(QLatin1String("SSH_MSG_DISCONNECT")) || text.contains(QLatin1String("Received disconnect")))
    return SshClosedByServerError;
  if (text.contains(QLatin1String("Socket")) || text.contains(QLatin1String("socket")) ||
      text.contains(QLatin1String("disconnected")) || text.contains(QLatin1String("Connection")))
    return SshSocketError;
  return SshProtocolError;
}

// Reads the last status of the SFTP session, so it must be called before another SFTP call or
// sftp_free().
QString sftpErrorText(sftp_session sftp, ssh_session session) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE:
      return QStringLiteral("No such file");
    case SSH_FX_PERMISSION_DENIED:
      return QStringLiteral("Permission denied");
    case SSH_FX_NO_SUCH_PATH:
      return QStringLiteral("No such path");
    case SSH_FX_FILE_ALREADY_EXISTS:
      return QStringLiteral("File already exists");
    case SSH_FX_WRITE_PROTECT:
      return QStringLiteral("Write protected");
    case SSH_FX_NO_MEDIA:
      return QStringLiteral("No media");
    default:
      return QString::fromUtf8(ssh_get_error(session));
  }
}

}  // namespace

// A channel as the worker keeps it.
struct WorkerChannel {
  struct Job {
    quint32 id;
    QString localPath;
    QString remotePath;
    SftpOverwriteMode mode;
  };
  // A shell uses `channel` and leaves `sftp` null; an SFTP channel does the reverse.
  bool sftpKind = false;
  ssh_channel channel = nullptr;
  sftp_session sftp = nullptr;
  // Set with the Closed report; it stops further reads and keeps closeAll() from reporting the end
  // twice.
  bool closedReported = false;
  // The front job is the one in progress and stays here until it finishes, so closeAll() also
  // reports a half-sent file.
  std::deque<Job> jobs;
  // The job being sent.
  QFile local;
  // Null between jobs, which tells service() that the front job has yet to be opened.
  sftp_file remote = nullptr;
};

Core::Core(SshConnection* sink, int generation, const SshConnectionParameters& parameters)
    : sink_(sink), reports_(sink->reports_), generation_(generation), parameters_(parameters) {
  if (!parameters_.hostKeyDatabasePath.isEmpty())
    QDir().mkpath(QFileInfo(parameters_.hostKeyDatabasePath).absolutePath());
}

// Destroying a std::thread that is still joinable would terminate the program.
Core::~Core() { stop(); }

void Core::start() {
  thread_ = std::thread([this] { run(); });
}

void Core::stop() {
  // Set before the socket goes down, so that the errors this causes on the worker are not
  // reported.
  stopping_ = true;
  {
    // The worker clears fd_ under this lock before the socket is closed, so a descriptor number
    // already reused elsewhere is not shut down here.
    std::lock_guard lock(mutex_);
    io::shutdownSocket(fd_);
  }
  waker_.wake();
  // Not joinable when the thread was never started or an earlier stop() has joined it.
  if (thread_.joinable()) thread_.join();
}

void Core::push(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  waker_.wake();
}

// Hands a call to the connection's thread; after a stop it is dropped.
void Core::post(std::function<void(SshConnection&)> call) {
  if (stopping_) return;
  SshConnection* sink = sink_;
  const int generation = generation_;
  {
    std::lock_guard lock(reports_->mutex);
    // The generation is compared at delivery, not here: the connection may have dropped or
    // replaced this core while the report was waiting.
    reports_->queue.push_back([sink, generation, call = std::move(call)] {
      if (sink->core_ && sink->core_->generation_ == generation) call(*sink);
    });
  }
  // Named, so that the event carries nothing of ours; a connection deleted meanwhile drops it.
  QMetaObject::invokeMethod(sink, "deliverReport", Qt::QueuedConnection);
}

// The id is looked up on delivery, so events for a channel object that has gone are skipped.
void Core::postChannel(int id, ChannelEvent event) {
  post([id, event = std::move(event)](SshConnection& c) {
    auto it = c.findChannel(id);
    if (it) it->handleEvent(event);
  });
}

int Core::remainingMs() const { return static_cast<int>(std::max(0LL, deadlineMs_ - nowMs())); }

// Ends the worker's loop through lost_. The error is queued ahead of the channel reports that
// closeAll() makes afterwards.
void Core::failConnection(SshError code, const QString& text) {
  lost_ = true;
  if (stopping_) return;
  post([code, text](SshConnection& c) { c.handleError(code, text); });
}

void Core::run() {
  // A time-out of zero or less counts as one second. TCP connect and libssh draw on this same
  // deadline.
  deadlineMs_ = nowMs() + std::max(1, parameters_.timeout) * 1000LL;
  if (establish()) {
    post([](SshConnection& c) { c.handleConnected(); });
    while (!stopping_ && !lost_) service();
  }
  closeAll();
  if (session_) {
    ssh_session s = S(session_);
    if (!lost_ && !stopping_) ssh_disconnect(s);
    {
      // fd_ is cleared before ssh_free() closes the socket; stop() may be about to shut it down
      // from the other thread.
      std::lock_guard lock(mutex_);
      fd_ = io::kNoSocket;  // libssh closes the socket it was given
    }
    ssh_free(s);
    session_ = nullptr;
  } else {
    // Without a session nobody else owns the socket, for example when ssh_new() failed after the
    // TCP connection was made.
    std::lock_guard lock(mutex_);
    io::closeSocket(fd_);
    fd_ = io::kNoSocket;
  }
}

bool Core::connectSocket() {
  io::Connected c =
      io::connectTcp(parameters_.host().toStdString(), parameters_.port(), waker_, remainingMs(), stopping_);
  // A stop can arrive just as the connection succeeds, so a valid socket may need closing here;
  // failConnection() then stays silent.
  if (c.socket == io::kNoSocket || stopping_) {
    io::closeSocket(c.socket);
    failConnection(c.timedOut ? SshTimeoutError : SshSocketError, QString::fromStdString(c.error));
    return false;
  }
  std::lock_guard lock(mutex_);
  fd_ = c.socket;
  return true;
}

bool Core::establish() {
  if (!connectSocket()) return false;
  ssh_session s = ssh_new();
  session_ = s;
  if (!s) {
    failConnection(SshInternalError, QStringLiteral("Out of memory"));
    return false;
  }
  const QByteArray host = parameters_.host().toUtf8();
  const QByteArray user = parameters_.userName().toUtf8();
  const QByteArray knownHosts = QFile::encodeName(parameters_.hostKeyDatabasePath);
  unsigned int port = parameters_.port();
  // Rounds up to whole seconds, at least one: 2300 ms left gives 3, and 0 ms gives 1.
  long timeoutS = std::max(1, (remainingMs() + 999) / 1000);
  socket_t fd;
  {
    std::lock_guard lock(mutex_);
    fd = static_cast<socket_t>(fd_);
  }
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, host.constData());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.constData());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutS);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config of whoever runs us
  // Keeps the system-wide list out, so a key counts as known only through the database from the
  // parameters.
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!knownHosts.isEmpty()) ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.constData());
  // libssh takes over the connected socket instead of opening its own, which lets stop() interrupt
  // it through fd_.
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  if (ssh_connect(s) != SSH_OK) {
    const QString text = QString::fromUtf8(ssh_get_error(s));
    // Once the deadline has passed the failure is a time-out, whatever the text says.
    failConnection(remainingMs() == 0 ? SshTimeoutError : classify(text), text);
    return false;
  }
  // The host key comes before the login, so a host whose key is refused is not sent the password.
  return !stopping_ && checkHostKey() && authenticate();
}

bool Core::checkHostKey() {
  if (parameters_.hostKeyCheckingMode == SshHostKeyCheckingNone || parameters_.hostKeyDatabasePath.isEmpty())
    return true;
  ssh_session s = S(session_);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    // The second case is a key of another type than the one stored for this host; it is refused
    // like a changed key.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      failConnection(SshHostKeyError,
                     QStringLiteral("The host key of %1 differs from the one remembered").arg(parameters_.host()));
      return false;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (parameters_.hostKeyCheckingMode == SshHostKeyCheckingStrict) {
        failConnection(SshHostKeyError, QStringLiteral("The host key of %1 is unknown").arg(parameters_.host()));
        return false;
      }
      // Failing to store the key fails the connection; otherwise a later change of the key could
      // not be noticed.
      if (ssh_session_update_known_hosts(s) != SSH_OK) {
        failConnection(SshKeyFileError,
                       QStringLiteral("Cannot remember the host key: %1").arg(QString::fromUtf8(ssh_get_error(s))));
        return false;
      }
      return true;
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  failConnection(SshInternalError, QString::fromUtf8(ssh_get_error(s)));
  return false;
}

bool Core::authenticate() {
  ssh_session s = S(session_);
  const QByteArray password = parameters_.password().toUtf8();
  // The null user name makes libssh use the one set in the session options.
  int rc = ssh_userauth_password(s, nullptr, password.constData());
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    // Servers that take passwords only through keyboard-interactive prompts.
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // Answers every prompt of a round with the password. A round without prompts just needs the
    // next call. After four rounds a server that still asks leaves SSH_AUTH_INFO, which ends below
    // as a failed authentication.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 4; ++round) {
      for (int i = 0; i < ssh_userauth_kbdint_getnprompts(s); ++i)
        ssh_userauth_kbdint_setanswer(s, i, password.constData());
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return !stopping_;
  // This result means the exchange itself broke; the other unsuccessful ones count as a refused
  // login.
  if (rc == SSH_AUTH_ERROR) {
    const QString text = QString::fromUtf8(ssh_get_error(s));
    failConnection(classify(text), text);
  } else {
    failConnection(SshAuthenticationError, QStringLiteral("Authentication failed"));
  }
  return false;
}

void Core::openShell(int id) {
  // Commands run from service(), hence after establish() has succeeded, so session_ is set.
  push([this, id] {
    ssh_session s = S(session_);
    auto wc = std::make_unique<WorkerChannel>();
    wc->channel = ssh_channel_new(s);
    // Stops at the first step that fails. The channel enters the map only after all of them, so
    // service() does not read a half-opened shell.
    bool ok = wc->channel && ssh_channel_open_session(wc->channel) == SSH_OK &&
              ssh_channel_request_pty_size(wc->channel, "vt100", 80, 24) == SSH_OK &&
              ssh_channel_request_shell(wc->channel) == SSH_OK;
    if (!ok) {
      ChannelEvent e{ChannelEvent::StartFailed};
      e.text = QString::fromUtf8(ssh_get_error(s));
      if (wc->channel) ssh_channel_free(wc->channel);
      postChannel(id, std::move(e));
      // If the connection itself has died, the whole session is failed after the shell's own
      // report.
      if (!ssh_is_connected(s)) failConnection(SshSocketError, QStringLiteral("Connection closed"));
      return;
    }
    channels_[id] = std::move(wc);
    postChannel(id, ChannelEvent{ChannelEvent::Started});
  });
}

void Core::write(int id, QByteArray data) {
  push([this, id, data = std::move(data)] {
    auto it = channels_.find(id);
    // Input for a shell that did not open or is already closed is dropped without a report.
    if (it == channels_.end() || !it->second->channel || it->second->sftpKind) return;
    if (ssh_channel_write(it->second->channel, data.constData(), data.size()) < 0)
      failConnection(classify(QString::fromUtf8(ssh_get_error(S(session_)))),
                     QString::fromUtf8(ssh_get_error(S(session_))));
  });
}

void Core::openSftp(int id) {
  push([this, id] {
    ssh_session s = S(session_);
    auto wc = std::make_unique<WorkerChannel>();
    wc->sftpKind = true;
    wc->sftp = sftp_new(s);
    if (!wc->sftp || sftp_init(wc->sftp) != SSH_OK) {
      ChannelEvent e{ChannelEvent::SftpFailed};
      // The text is taken before sftp_free(), since it is read from that SFTP session.
      e.text = wc->sftp ? sftpErrorText(wc->sftp, s) : QString::fromUtf8(ssh_get_error(s));
      if (wc->sftp) sftp_free(wc->sftp);
      postChannel(id, std::move(e));
      return;
    }
    channels_[id] = std::move(wc);
    postChannel(id, ChannelEvent{ChannelEvent::SftpReady});
  });
}

// Only queues the job; service() does the transfer in steps. Without an open channel the job is
// answered at once with an error.
void Core::upload(int id, quint32 job, QString localPath, QString remotePath, SftpOverwriteMode mode) {
  push([this, id, job, localPath = std::move(localPath), remotePath = std::move(remotePath), mode] {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second->sftp) {
      ChannelEvent e{ChannelEvent::JobFinished};
      e.job = job;
      e.text = QStringLiteral("SFTP channel not open");
      postChannel(id, std::move(e));
      return;
    }
    it->second->jobs.push_back({job, localPath, remotePath, mode});
  });
}

void Core::closeChannel(int id) {
  push([this, id] {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    WorkerChannel& wc = *it->second;
    // The file handle belongs to the SFTP session, so it is closed first.
    if (wc.remote) sftp_close(wc.remote);
    if (wc.sftp) sftp_free(wc.sftp);
    if (wc.channel) {
      ssh_channel_close(wc.channel);
      ssh_channel_free(wc.channel);
    }
    channels_.erase(it);
  });
}

void Core::closeAll() {
  for (auto& [id, wc] : channels_) {
    if (wc->remote) sftp_close(wc->remote);
    if (wc->sftp) sftp_free(wc->sftp);
    if (wc->channel) ssh_channel_free(wc->channel);
    // Reports are made only for a lost connection; after a stop nobody waits for them.
    if (lost_ && !stopping_) {
      // The peer is gone: running shells end, pending uploads fail.
      if (!wc->sftpKind && !wc->closedReported) {
        ChannelEvent e{ChannelEvent::Closed};
        e.code = SshRemoteProcess::CrashExit;
        postChannel(id, std::move(e));
      }
      for (const auto& job : wc->jobs) {
        ChannelEvent e{ChannelEvent::JobFinished};
        e.job = job.id;
        e.text = QStringLiteral("Connection lost");
        postChannel(id, std::move(e));
      }
    }
  }
  channels_.clear();
}

// One pass: run the commands, read the shells, advance each upload by a step, check the
// connection, then wait.
void Core::service() {
  std::deque<std::function<void()>> commands;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole queue lets commands run without the lock, so push() does not block while
    // one waits on the network.
    commands.swap(commands_);
  }
  for (auto& command : commands) {
    // A command may have lost the connection; the ones after it must not use the dead session.
    if (stopping_ || lost_) return;
    command();
  }
  ssh_session s = S(session_);
  bool uploading = false;
  char buffer[kReadChunkBytes];
  for (auto& [id, wcp] : channels_) {
    WorkerChannel& wc = *wcp;
    if (wc.channel && !wc.closedReported) {
      for (int stream = 0; stream < 2; ++stream) {
        int n;
        // Reads until nothing is waiting. The end of the stream also gives a negative value, but
        // not SSH_ERROR, and is left to the check after both streams, so Closed follows the output
        // read here.
        while ((n = ssh_channel_read_nonblocking(wc.channel, buffer, sizeof buffer, stream)) > 0) {
          ChannelEvent e{stream ? ChannelEvent::Stderr : ChannelEvent::Stdout};
          e.data = QByteArray(buffer, n);
          postChannel(id, std::move(e));
        }
        if (n == SSH_ERROR) {
          const QString text = QString::fromUtf8(ssh_get_error(s));
          // The session was already up, so a text of unknown kind counts as a dropped connection,
          // not a protocol error.
          failConnection(classify(text) == SshProtocolError ? SshSocketError : classify(text), text);
          return;
        }
      }
      if (ssh_channel_is_eof(wc.channel) || ssh_channel_is_closed(wc.channel)) {
        wc.closedReported = true;
        ChannelEvent e{ChannelEvent::Closed};
        e.code = SshRemoteProcess::NormalExit;
        postChannel(id, std::move(e));
      }
    }
    // The first pass opens both files, later ones send a chunk each, and an empty read finishes. A
    // 70 KiB file takes five passes: open, 32, 32 and 6 KiB, then the end.
    if (wc.sftp && !wc.jobs.empty()) {
      uploading = true;
      auto& job = wc.jobs.front();
      QString error;
      bool done = false;
      if (!wc.remote) {
        wc.local.setFileName(job.localPath);
        if (!wc.local.open(QIODevice::ReadOnly)) {
          error = QStringLiteral("Cannot open local file %1: %2").arg(job.localPath, wc.local.errorString());
          done = true;
        } else {
          const int flags = io::sftpWriteFlags(job.mode == SftpOverwriteExisting  ? io::OpenMode::truncate
                                               : job.mode == SftpAppendToExisting ? io::OpenMode::append
                                                                                  : io::OpenMode::exclusive);
          wc.remote = sftp_open(wc.sftp, job.remotePath.toUtf8().constData(), flags, 0644);
          if (!wc.remote) {
            error = QStringLiteral("Cannot open %1: %2").arg(job.remotePath, sftpErrorText(wc.sftp, s));
            done = true;
          }
        }
      } else {
        const QByteArray chunk = wc.local.read(kUploadChunkBytes);
        // Empty means end of file or a read error, and error() tells which. An empty local file
        // ends here too, after its remote file was opened.
        if (chunk.isEmpty()) {
          done = true;
          if (wc.local.error() != QFileDevice::NoError) error = wc.local.errorString();
        } else if (sftp_write(wc.remote, chunk.constData(), chunk.size()) != chunk.size()) {
          // A short write is a failure as well; the rest of the chunk is not retried.
          error = QStringLiteral("Write to %1 failed: %2").arg(job.remotePath, sftpErrorText(wc.sftp, s));
          done = true;
        }
      }
      if (done) {
        // The close comes before the error.isEmpty() test so that it runs even after a failure,
        // while the first error keeps its text.
        if (wc.remote && sftp_close(wc.remote) != SSH_OK && error.isEmpty())
          error = QStringLiteral("Closing %1 failed: %2").arg(job.remotePath, sftpErrorText(wc.sftp, s));
        wc.remote = nullptr;
        wc.local.close();
        ChannelEvent e{ChannelEvent::JobFinished};
        // Copied before pop_front(), which destroys the element `job` refers to.
        e.job = job.id;
        e.text = error;
        wc.jobs.pop_front();
        postChannel(id, std::move(e));
      }
    }
  }
  // Notices a drop when no shell read has failed, for example with only SFTP channels open.
  if (!ssh_is_connected(s)) {
    const QString text = QString::fromUtf8(ssh_get_error(s));
    failConnection(classify(text) == SshProtocolError ? SshSocketError : classify(text), text);
    return;
  }
  io::Socket fd;
  {
    // Copied out so that the wait does not hold the lock stop() needs.
    std::lock_guard lock(mutex_);
    fd = fd_;
  }
  // During an upload the wait is zero and the next chunk follows at once. A command pushed since
  // the swap has already woken the waker, so it does not sit out the 50 ms.
  if (io::wait(fd, false, waker_, uploading ? 0 : kIdlePollMs) == io::Ready::woken) waker_.drain();
}

}  // namespace QSsh::Internal
