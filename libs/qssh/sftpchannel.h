// An SFTP session on an SshConnection: file uploads as numbered jobs. Used from the connection's
// thread; its signals arrive through that thread's event loop.
#pragma once

#include <QString>

#include "libs/qssh/sshchannel.h"

namespace QSsh {

using SftpJobId = quint32;
constexpr SftpJobId SftpInvalidJob = 0;

enum SftpOverwriteMode { SftpOverwriteExisting, SftpAppendToExisting, SftpSkipExisting };

class SftpChannel : public Internal::ChannelBase {
  Q_OBJECT
 public:
  enum State { Uninitialized, Initializing, Initialized, Closed };

  ~SftpChannel() override;

  // Starts the sftp subsystem; `initialized()` or `channelError()` follows.
  void initialize();
  State state() const { return state_; }

  // Copies a local file to the remote path. The job's end is `finished(job, error)`, with an
  // empty error on success. SftpInvalidJob when the channel is not initialised.
  SftpJobId uploadFile(const QString& localFilePath, const QString& remoteFilePath, SftpOverwriteMode mode);

 signals:
  void initialized();
  void channelError(const QString& reason);
  void finished(QSsh::SftpJobId job, const QString& error = QString());
  void closed();

 private:
  friend class SshConnection;
  SftpChannel(std::weak_ptr<Internal::Core> core, int id) : ChannelBase(std::move(core), id) {}
  void handleEvent(const Internal::ChannelEvent& event) override;

  State state_ = Uninitialized;
  SftpJobId nextJob_ = 1;
};

}  // namespace QSsh

Q_DECLARE_METATYPE(QSsh::SftpJobId)
