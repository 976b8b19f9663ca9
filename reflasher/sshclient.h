// One interactive shell on the device over SSH: connects as the configured user, starts a
// login shell with a pty, writes command lines into it and hands back each piece of its output.
// Used from the GUI thread only; the SSH work runs behind QSsh's signals.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include "libs/qssh/sshconnection.h"
#include "libs/qssh/sshremoteprocess.h"

class sshClient : public QObject {
  Q_OBJECT
 public:
  explicit sshClient(QObject* parent = nullptr);
  ~sshClient() override;

  // Connects to the device at `address` (port 22) with the login of the settings.
  void connectToDevice(const QString& address);
  // Drops the connection without any signal. The connection object is deleted later, so this
  // may be called from a slot of one of its own signals.
  void closeConnection();

  bool isConnected() const { return m_bConnected; }
  bool isShellReady() const { return m_bShellReady; }

  // The state text of an error: "ConnectError " and the error's name.
  static QString errorText(QSsh::SshError error);

 signals:
  void sigConnectStateChanged(bool bState, QString Err);
  void sigDataArrived(QString strMsg, QString strIp, int nPort);

 public slots:
  void slotSend(QString CMD);
  void slotSendByQByteArray(QString strIpPort, QByteArray arrMsg);
  void slotDisconnected();
  void slotCreateConnection();
  void on_slotConnected();
  void slotThreadFinished();
  void slotSshConnectError(QSsh::SshError sshError);
  void soltExitTheThread();
  void slottest();

 private:
  QString hostPort() const { return m_strIp + QLatin1Char(':') + QString::number(m_nPort); }
  void dropConnectionObject();

  bool m_bConnected = false;
  bool m_bShellReady = false;
  QString m_strIp;
  int m_nPort = 22;
  QSsh::SshConnectionParameters m_argParameters;
  QPointer<QSsh::SshConnection> m_pSshSocket;
  QSharedPointer<QSsh::SshRemoteProcess> m_shell;
};
