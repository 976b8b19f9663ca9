// Copies one local file into a folder on the device over SFTP, on a connection of its own.
// Success ends with `uploadComplete`, any failure (connection, channel, job) with
// `uploadFailed`; exactly one of the two per upload. GUI thread only.
#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "libs/qssh/sftpchannel.h"
#include "libs/qssh/sshconnection.h"

class SecureFileUploader : public QObject {
  Q_OBJECT
 public:
  explicit SecureFileUploader(QObject* parent = nullptr);
  ~SecureFileUploader() override;

  // Sends `localFile` to remoteDirectory + "/" + its file name at `host`, port 22, overwriting
  // a remote file of that name.
  void upload(const QString& localFile, const QString& remoteDirectory, const QString& host, const QString& username,
              const QString& passwd);

  QString remoteFileName() const { return m_remoteFilename; }

 signals:
  void uploadComplete(QString file_name);
  void uploadFailed(QString file_name, QString error);

 private slots:
  void onConnected();
  void onConnectionError(QSsh::SshError);
  void onChannelInitialized();
  void onChannelError(QString err);
  void onOpfinished(QSsh::SftpJobId job, QString error);
  void onComplete(QString m_localFilename);

 private:
  void fail(const QString& error);

  QString m_localFilename;
  QString m_remoteFilename;
  QSsh::SshConnection* m_connection = nullptr;
  QSharedPointer<QSsh::SftpChannel> m_channel;
  bool m_finished = false;
};
