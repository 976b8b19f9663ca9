// An SSH-2 client connection for Qt programs: connection parameters, the connection with its
// signals, and the remote shells and SFTP channels opened on it (sshremoteprocess.h,
// sftpchannel.h). libssh does the protocol on a worker thread of each connection; everything
// here is used from the thread that created the connection, and its signals arrive through
// that thread's event loop, so a caller never blocks on the network.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <memory>

namespace QSsh {

// Connection errors, numbered as callers expect them (0-8).
enum SshError {
  SshNoError,
  SshSocketError,    // refused, unreachable, or the connection dropped once up
  SshTimeoutError,   // no answer within the parameters' time-out
  SshProtocolError,  // the peer does not speak SSH-2 as expected
  SshHostKeyError,   // the host key differs from the one remembered for that host
  SshKeyFileError,
  SshAuthenticationError,  // user name or password refused
  SshClosedByServerError,  // the server sent a disconnect message
  SshInternalError,
};

enum SshHostKeyCheckingMode {
  SshHostKeyCheckingNone,          // accept any key, remember nothing
  SshHostKeyCheckingStrict,        // accept only keys already in the database
  SshHostKeyCheckingAllowNoMatch,  // remember the key of a new host, refuse a changed one
};

class SshConnectionParameters {
 public:
  enum AuthenticationType { AuthenticationTypePassword };

  QString host() const { return host_; }
  quint16 port() const { return port_; }
  QString userName() const { return userName_; }
  QString password() const { return password_; }
  void setHost(const QString& host) { host_ = host; }
  void setPort(quint16 port) { port_ = port; }
  void setUserName(const QString& name) { userName_ = name; }
  void setPassword(const QString& password) { password_ = password; }

  int timeout = 10;  // seconds for the TCP connection, key exchange and login together
  AuthenticationType authenticationType = AuthenticationTypePassword;
  SshHostKeyCheckingMode hostKeyCheckingMode = SshHostKeyCheckingAllowNoMatch;
  QString hostKeyDatabasePath;  // known_hosts file; empty leaves the check to the mode None

 private:
  QString host_;
  quint16 port_ = 22;
  QString userName_;
  QString password_;
};

class SshRemoteProcess;
class SftpChannel;
namespace Internal {
class Core;
class ChannelBase;
struct Reports;
}  // namespace Internal

class SshConnection : public QObject {
  Q_OBJECT
 public:
  enum State { Unconnected, Connecting, Connected };

  explicit SshConnection(const SshConnectionParameters& parameters, QObject* parent = nullptr);
  // Stops the worker (at once: a blocked network call is woken) and drops every channel.
  ~SshConnection() override;

  // Starts connecting; the result is `connected()` or `error()`. A second call while connecting
  // or connected does nothing.
  void connectToHost();
  // Ends the connection without any further signal; channels opened on it go silent.
  void disconnectFromHost();

  State state() const { return state_; }
  SshError errorState() const { return error_; }
  QString errorString() const { return errorString_; }
  SshConnectionParameters connectionParameters() const { return parameters_; }

  // A shell with a pseudo-terminal; call start() on it. Null while not connected. The objects
  // of both kinds are deleted later, through the event loop, when the last handle goes.
  QSharedPointer<SshRemoteProcess> createRemoteShell();
  // An SFTP session; call initialize() on it. Null while not connected.
  QSharedPointer<SftpChannel> createSftpChannel();

 signals:
  void connected();
  void disconnected();
  void error(QSsh::SshError error);

 private slots:
  // Carries out the worker's oldest report; the worker queues one call of this per report.
  void deliverReport();

 private:
  friend class Internal::Core;
  void handleConnected();
  void handleError(SshError code, const QString& text);
  Internal::ChannelBase* findChannel(int id) const;

  int generation_ = 0;
  int nextChannel_ = 1;
  QHash<int, QPointer<Internal::ChannelBase>> channels_;

  SshConnectionParameters parameters_;
  State state_ = Unconnected;
  SshError error_ = SshNoError;
  QString errorString_;
  std::shared_ptr<Internal::Core> core_;
  std::shared_ptr<Internal::Reports> reports_;
};

}  // namespace QSsh

Q_DECLARE_METATYPE(QSsh::SshError)
