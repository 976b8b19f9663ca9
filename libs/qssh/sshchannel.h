// What the remote shell and the SFTP channel share: their tie to the connection's worker.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace QSsh {
class SshConnection;
namespace Internal {

class Core;

// One report of the worker about a channel, delivered on the connection's thread.
struct ChannelEvent {
  enum Kind { Started, StartFailed, Stdout, Stderr, Closed, SftpReady, SftpFailed, JobFinished };
  Kind kind;
  QByteArray data;
  int code = 0;     // exit code (Closed), exit status kind (Closed)
  quint32 job = 0;  // JobFinished
  QString text;     // SftpFailed, JobFinished: error text, empty for success
};

class ChannelBase : public QObject {
  Q_OBJECT
 public:
  ~ChannelBase() override;

 protected:
  ChannelBase(std::weak_ptr<Core> core, int id) : core_(std::move(core)), id_(id) {}
  virtual void handleEvent(const ChannelEvent& event) = 0;
  std::shared_ptr<Core> core() const { return core_.lock(); }
  int id() const { return id_; }

 private:
  friend class QSsh::SshConnection;
  friend class Core;
  std::weak_ptr<Core> core_;
  int id_;
};

}  // namespace Internal
}  // namespace QSsh
