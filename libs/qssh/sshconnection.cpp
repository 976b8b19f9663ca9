/*
 * Turns calls on a connection and its channels into requests to a Core, and queued reports back
 * into state changes and signals. deliverReport() runs one report per call; a channel's reports
 * end in its handleEvent(). The connection owns the Core and the channels hold it weakly, so once
 * it is gone their requests are refused. A channel must be opened with start() or initialize() and
 * its success reported before write() or uploadFile() accepts work.
 */
#include "libs/qssh/sshconnection.h"

#include "libs/qssh/sftpchannel.h"
#include "libs/qssh/sshcore.h"
#include "libs/qssh/sshremoteprocess.h"

namespace QSsh {
namespace {

struct MetaTypes {
  MetaTypes() {
    qRegisterMetaType<QSsh::SshError>("QSsh::SshError");
    qRegisterMetaType<QSsh::SftpJobId>("QSsh::SftpJobId");
  }
};
// Registered during static initialisation, under the qualified names, so that queued signals can
// carry these types.
const MetaTypes registerOnLoad;

}  // namespace

SshConnection::SshConnection(const SshConnectionParameters& parameters, QObject* parent)
    : QObject(parent), parameters_(parameters), reports_(std::make_shared<Internal::Reports>()) {}

SshConnection::~SshConnection() { disconnectFromHost(); }

void SshConnection::connectToHost() {
  if (state_ != Unconnected) return;
  state_ = Connecting;
  error_ = SshNoError;
  errorString_.clear();
  // After an error the old Core is still held. It is dropped here before the new one is made, and
  // channels of the old session are forgotten.
  channels_.clear();
  core_.reset();
  core_ = std::make_shared<Internal::Core>(this, ++generation_, parameters_);
  core_->start();
}

void SshConnection::disconnectFromHost() {
  // Noted first because the state is reset below: giving up an attempt still in progress emits no
  // disconnected().
  const bool wasConnected = state_ == Connected;
  if (core_) {
    core_->stop();
    core_.reset();
  }
  channels_.clear();
  state_ = Unconnected;
  if (wasConnected) emit disconnected();
}

void SshConnection::deliverReport() {
  std::function<void()> report;
  {
    std::lock_guard lock(reports_->mutex);
    if (reports_->queue.empty()) return;
    // Taken out under the lock but run after it is released, so a slot that leads back to the
    // queue cannot deadlock.
    report = std::move(reports_->queue.front());
    reports_->queue.pop_front();
  }
  report();  // may end in a slot that deletes this connection: nothing of it is touched after
}

void SshConnection::handleConnected() {
  state_ = Connected;
  emit connected();
}

void SshConnection::handleError(SshError code, const QString& text) {
  // The worker has ended (or is ending) the session; its thread is joined on the next
  // connect or at destruction. Channel reports already queued still arrive after this.
  state_ = Unconnected;
  error_ = code;
  errorString_ = text;
  emit error(code);
}

Internal::ChannelBase* SshConnection::findChannel(int id) const { return channels_.value(id).data(); }

QSharedPointer<SshRemoteProcess> SshConnection::createRemoteShell() {
  if (state_ != Connected || !core_) return {};
  // Shells and SFTP channels draw from one counter, so their ids cannot clash in channels_.
  const int id = nextChannel_++;
  // Released through the event loop: the last holder may let go inside one of its signals.
  QSharedPointer<SshRemoteProcess> shell(new SshRemoteProcess(core_, id), &QObject::deleteLater);
  // channels_ is only for lookup by id; the returned shared pointer owns the shell.
  channels_.insert(id, shell.data());
  return shell;
}

QSharedPointer<SftpChannel> SshConnection::createSftpChannel() {
  if (state_ != Connected || !core_) return {};
  const int id = nextChannel_++;
  QSharedPointer<SftpChannel> channel(new SftpChannel(core_, id), &QObject::deleteLater);
  channels_.insert(id, channel.data());
  return channel;
}

namespace Internal {

ChannelBase::~ChannelBase() {
  if (auto c = core_.lock()) c->closeChannel(id_);
}

}  // namespace Internal

SshRemoteProcess::~SshRemoteProcess() = default;

void SshRemoteProcess::start() {
  if (started_) return;
  started_ = true;
  if (auto c = core()) {
    c->openShell(id());
  } else {
    // Queued, so closed() comes after start() has returned, as it would with a live connection.
    QMetaObject::invokeMethod(
        this, [this] { emit closed(FailedToStart); }, Qt::QueuedConnection);
  }
}

qint64 SshRemoteProcess::write(const QByteArray& data) {
  auto c = core();
  if (!c || !running_) return -1;
  c->write(id(), data);
  // The count says what was handed to the Core, not what the remote side has read.
  return data.size();
}

// Moves the buffer out and leaves an empty one, so each byte is returned once.
QByteArray SshRemoteProcess::readAllStandardOutput() { return std::exchange(stdout_, {}); }
QByteArray SshRemoteProcess::readAllStandardError() { return std::exchange(stderr_, {}); }

void SshRemoteProcess::handleEvent(const Internal::ChannelEvent& event) {
  using E = Internal::ChannelEvent;
  switch (event.kind) {
    case E::Started:
      running_ = true;
      emit started();
      break;
    case E::StartFailed:
      emit closed(FailedToStart);
      break;
    case E::Stdout:
      stdout_ += event.data;
      emit readyReadStandardOutput();
      break;
    case E::Stderr:
      stderr_ += event.data;
      emit readyReadStandardError();
      break;
    case E::Closed:
      // Ignores an end for a shell that never started or has already ended, so closed() is not
      // repeated.
      if (!running_) break;
      running_ = false;
      emit closed(event.code);
      break;
    default:
      break;
  }
}

SftpChannel::~SftpChannel() = default;

void SftpChannel::initialize() {
  if (state_ != Uninitialized) return;
  state_ = Initializing;
  if (auto c = core()) {
    c->openSftp(id());
  } else {
    state_ = Closed;
    QMetaObject::invokeMethod(
        this, [this] { emit channelError(QStringLiteral("Not connected")); }, Qt::QueuedConnection);
  }
}

SftpJobId SftpChannel::uploadFile(const QString& localFilePath, const QString& remoteFilePath, SftpOverwriteMode mode) {
  auto c = core();
  if (!c || state_ != Initialized) return SftpInvalidJob;
  // Numbers start at 1, which keeps the first job apart from SftpInvalidJob (0).
  const SftpJobId job = nextJob_++;
  c->upload(id(), job, localFilePath, remoteFilePath, mode);
  return job;
}

void SftpChannel::handleEvent(const Internal::ChannelEvent& event) {
  using E = Internal::ChannelEvent;
  switch (event.kind) {
    case E::SftpReady:
      state_ = Initialized;
      emit initialized();
      break;
    case E::SftpFailed:
      state_ = Closed;
      emit channelError(event.text);
      break;
    case E::JobFinished:
      emit finished(event.job, event.text);
      break;
    default:
      break;
  }
}

}  // namespace QSsh
