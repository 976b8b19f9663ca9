/*
 * Runs an SFTP upload as a chain of signals: upload() opens the connection, onConnected() creates
 * a channel on it, onChannelInitialized() starts the job and onOpfinished() reports its result.
 * Each step waits for the answer to the one before, so upload() returns before the file is sent.
 * The steps share m_finished, which lets only the first outcome through. The connection stays open
 * after the result, until the next upload() or the destructor.
 */
#include "reflasher/securefileuploader.h"

#include <QDebug>
#include <QFileInfo>

#include "reflasher/settings.h"

namespace {
constexpr quint16 kSshPort = 22;
}

SecureFileUploader::SecureFileUploader(QObject* parent) : QObject(parent) {}

SecureFileUploader::~SecureFileUploader() { m_channel.reset(); }

void SecureFileUploader::upload(const QString& localFile, const QString& remoteDirectory, const QString& host,
                                const QString& username, const QString& passwd) {
  const QFileInfo info(localFile);
  // A symlink is resolved for reading, while the remote name keeps the link's own: "fw/a.kvo" sent
  // to "/tmp" becomes "/tmp/a.kvo". A missing file gives an empty canonical path, which the
  // signals then carry.
  m_localFilename = info.canonicalFilePath();
  m_remoteFilename = remoteDirectory + QLatin1Char('/') + info.fileName();
  m_finished = false;

  const reflasher::Settings& s = reflasher::settings();
  QSsh::SshConnectionParameters params;
  params.setHost(host);
  params.setUserName(username);
  params.setPassword(passwd);
  params.setPort(kSshPort);
  params.timeout = s.timeoutS;
  params.authenticationType = QSsh::SshConnectionParameters::AuthenticationTypePassword;
  params.hostKeyCheckingMode = QSsh::SshHostKeyCheckingAllowNoMatch;
  // The same known-hosts file as sshClient uses, so a host key remembered by either is checked by
  // both.
  params.hostKeyDatabasePath = s.knownHostsPath;

  delete m_connection;
  m_channel.reset();
  m_connection = new QSsh::SshConnection(params, this);
  connect(m_connection, &QSsh::SshConnection::connected, this, &SecureFileUploader::onConnected);
  connect(m_connection, &QSsh::SshConnection::error, this, &SecureFileUploader::onConnectionError);
  qDebug() << "SecureUploader: Connecting to host" << host;
  qDebug() << "upload addr" << m_connection;
  m_connection->connectToHost();
}

// The first failure wins: a channel error followed by a connection error emits uploadFailed once,
// with the channel's text.
void SecureFileUploader::fail(const QString& error) {
  if (m_finished) return;
  m_finished = true;
  emit uploadFailed(m_localFilename, error);
}

void SecureFileUploader::onConnected() {
  qDebug() << "SecureUploader: Connected";
  qDebug() << "SecureUploader: Creating SFTP channel...";
  m_channel = m_connection->createSftpChannel();
  if (!m_channel) {
    qDebug() << "SecureUploader: Error null channel";
    fail(QStringLiteral("no SFTP channel"));
    return;
  }
  // Connected before initialize(), so that no answer of the channel is missed.
  connect(m_channel.data(), &QSsh::SftpChannel::initialized, this, &SecureFileUploader::onChannelInitialized);
  connect(m_channel.data(), &QSsh::SftpChannel::channelError, this, &SecureFileUploader::onChannelError);
  connect(m_channel.data(), &QSsh::SftpChannel::finished, this, &SecureFileUploader::onOpfinished);
  m_channel->initialize();
}

void SecureFileUploader::onConnectionError(QSsh::SshError error) {
  qDebug() << "SecureUploader: Connection error" << int(error);
  fail(m_connection ? m_connection->errorString() : QStringLiteral("connection error"));
}

void SecureFileUploader::onChannelInitialized() {
  qDebug() << "SecureUploader: Channel Initialized";
  const QSsh::SftpJobId job = m_channel->uploadFile(m_localFilename, m_remoteFilename, QSsh::SftpOverwriteExisting);
  if (job == QSsh::SftpInvalidJob) {
    qDebug() << "SecureUploader: Invalid Job";
    fail(QStringLiteral("invalid job"));
  } else {
    qDebug() << "SecureUploader: Starting job #" << job;
  }
}

void SecureFileUploader::onChannelError(QString err) {
  qDebug() << "SecureUploader: Error: " << err;
  fail(err);
}

// The job number is not compared with the one started, as the channel is given a single job. An
// empty error means success.
void SecureFileUploader::onOpfinished(QSsh::SftpJobId job, QString error) {
  qDebug() << "SecureUploader: Finished job #" << job << ":" << (error.isEmpty() ? QStringLiteral("OK") : error);
  if (!error.isEmpty()) {
    fail(error);
    return;
  }
  if (m_finished) return;
  m_finished = true;
  emit uploadComplete(m_localFilename);
}

void SecureFileUploader::onComplete(QString m_localFilename) {
  qDebug() << "SecureUploader: up complete " << m_localFilename;
}
