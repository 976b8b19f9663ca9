/*
 * Brings the shell up in two stages, each with its own flag. connectToDevice() takes the login
 * from the settings and slotCreateConnection() opens the connection; after the login
 * on_slotConnected() starts the shell and sets m_bConnected, and the shell's started signal sets
 * m_bShellReady. A connection error clears both. closeConnection() leaves the client ready for
 * another connectToDevice(), while slotDisconnected() ends the client itself.
 */
#include "reflasher/sshclient.h"

#include <QDebug>

#include "reflasher/settings.h"

namespace {

constexpr int kSshPort = 22;

// Text up to the first zero byte, as the shell's output and commands are taken.
QByteArray untilZero(const QByteArray& bytes) {
  const int zero = bytes.indexOf('\0');
  return zero < 0 ? bytes : bytes.left(zero);
}

QSsh::SshConnectionParameters deviceParameters(const QString& host) {
  const reflasher::Settings& s = reflasher::settings();
  QSsh::SshConnectionParameters p;
  p.setHost(host);
  p.setUserName(s.userName);
  p.setPassword(s.password);
  p.setPort(kSshPort);
  p.timeout = s.timeoutS;
  p.authenticationType = QSsh::SshConnectionParameters::AuthenticationTypePassword;
  // A device answering with another host key than the one first seen is refused.
  p.hostKeyCheckingMode = QSsh::SshHostKeyCheckingAllowNoMatch;
  p.hostKeyDatabasePath = s.knownHostsPath;
  return p;
}

}  // namespace

sshClient::sshClient(QObject* parent) : QObject(parent) { m_argParameters.setPort(kSshPort); }

sshClient::~sshClient() {
  qDebug() << "析构函数，回收套接字资源";
  m_shell.reset();
  if (m_pSshSocket) {
    // Its signals are cut first, so closing cannot call slots of an object that is being
    // destroyed.
    m_pSshSocket->disconnect(this);
    m_pSshSocket->disconnectFromHost();
    delete m_pSshSocket.data();
  }
}

QString sshClient::errorText(QSsh::SshError error) {
  static const char* const kNames[] = {
      "SshNoError",      "SshSocketError",         "SshTimeoutError",        "SshProtocolError", "SshHostKeyError",
      "SshKeyFileError", "SshAuthenticationError", "SshClosedByServerError", "SshInternalError",
  };
  // Catches a changed number of errors, not a changed order: the names must follow the enum, where
  // 2 is SshTimeoutError.
  static_assert(std::size(kNames) == QSsh::SshInternalError + 1);
  const int code = int(error);
  if (code < 0 || code > QSsh::SshInternalError) return QStringLiteral("ConnectError SshUnknownError");
  return QStringLiteral("ConnectError ") + QLatin1String(kNames[code]);
}

// The parameters take effect only when a connection object is created. To move to another device
// or use reloaded settings, call closeConnection() first, or the existing object is used again.
void sshClient::connectToDevice(const QString& address) {
  m_strIp = address;
  m_argParameters = deviceParameters(address);
  slotCreateConnection();
}

void sshClient::slotCreateConnection() {
  qDebug() << "sshClient::slotCreateConnection检查连接";
  if (m_bConnected) return;
  if (!m_pSshSocket) {
    // Signals are connected only on creation, so a retry on the same object does not run the slots
    // twice.
    m_pSshSocket = new QSsh::SshConnection(m_argParameters, this);
    connect(m_pSshSocket, &QSsh::SshConnection::connected, this, &sshClient::on_slotConnected);
    connect(m_pSshSocket, &QSsh::SshConnection::error, this, &sshClient::slotSshConnectError);
  }
  m_pSshSocket->connectToHost();
  qDebug() << "ssh addr" << m_pSshSocket.data();
  qDebug() << "sshClient::slotCreateConnection() 以ssh方式 尝试连接:" << m_strIp << ":" << m_nPort;
}

void sshClient::on_slotConnected() {
  qDebug() << "sshClient::on_slotConnected ssh已连接到:" << hostPort();
  m_shell = m_pSshSocket->createRemoteShell();
  if (!m_shell) return;
  QSsh::SshRemoteProcess* shell = m_shell.data();
  connect(shell, &QSsh::SshRemoteProcess::started, this, [this] {
    m_bShellReady = true;
    qInfo() << "sshClient::slotShellStart Shell已连接:" << hostPort();
  });
  connect(shell, &QSsh::SshRemoteProcess::readyReadStandardError, this,
          [this] { qCritical() << "sshClient::slotShellError Shell发生错误:" << hostPort(); });
  // Pieces follow the reads, not the lines: one may hold a command's echo together with its
  // output.
  connect(shell, &QSsh::SshRemoteProcess::readyReadStandardOutput, this, [this, shell] {
    const QString text = QString::fromUtf8(untilZero(shell->readAllStandardOutput()));
    if (!text.isEmpty()) emit sigDataArrived(text, m_strIp, m_nPort);
  });
  m_shell->start();
  // Set after the login, without waiting for the shell's started signal, so a slot of
  // sigConnectStateChanged may find slotSend() still dropping commands.
  m_bConnected = true;
  emit sigConnectStateChanged(true, QStringLiteral("ok"));
}

// Adds no newline, so CMD must bring its own for the shell to run it. A command sent too early is
// dropped, not queued.
void sshClient::slotSend(QString CMD) {
  qDebug() << "sshClient::CMD 被调用   " << CMD;
  if (m_bConnected && m_bShellReady && m_shell) {
    m_shell->write(untilZero(CMD.toLatin1()));
    qDebug() << "send succeed";
  } else {
    qDebug() << "sshClient::send() ssh未连接 或 shell未连接:" << hostPort();
  }
}

void sshClient::slotSendByQByteArray(QString strIpPort, QByteArray arrMsg) {
  Q_UNUSED(strIpPort);
  if (m_bConnected && m_shell) {
    m_shell->write(arrMsg);
  } else {
    qDebug() << "sshClient::send(QString strMessage) 发送失败 未建立连接:" << hostPort();
  }
}

void sshClient::dropConnectionObject() {
  m_shell.reset();
  if (!m_pSshSocket) return;
  QSsh::SshConnection* old = m_pSshSocket.data();
  // Cleared before the deletion, so slotCreateConnection() can build a new object while the old
  // one waits for the event loop.
  m_pSshSocket.clear();
  old->disconnect(this);
  old->disconnectFromHost();
  old->deleteLater();
}

void sshClient::closeConnection() {
  dropConnectionObject();
  m_bConnected = false;
  m_bShellReady = false;
}

// Keeps the connection object, so slotCreateConnection() can try again with the same parameters.
void sshClient::slotSshConnectError(QSsh::SshError sshError) {
  m_bConnected = false;
  m_bShellReady = false;
  emit sigConnectStateChanged(false, errorText(sshError));
}

void sshClient::slotDisconnected() {
  qDebug() << "调用槽函数，去断开连接";
  if (m_pSshSocket) m_pSshSocket->disconnectFromHost();
  slotThreadFinished();
}

// The client deletes itself here, so one that gets this call must live on the heap and not be used
// afterwards.
void sshClient::slotThreadFinished() {
  qDebug() << "线程结束发送信号,调用槽函数";
  deleteLater();
}

void sshClient::soltExitTheThread() {}

void sshClient::slottest() { qInfo() << "调用sshClient::test()"; }
