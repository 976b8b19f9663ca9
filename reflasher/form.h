// The upgrade window: finds a payload from its broadcast, connects to its SSH server and
// replaces its firmware, telling each step in the log view. GUI thread only; the waits between
// steps are nested event loops, so the window stays live and shell output is read meanwhile.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <QWidget>

#include <memory>

#include "protocols/wf/wf_frame.h"
#include "reflasher/discovery.h"

namespace Ui {
class Form;
}
class sshClient;
class SecureFileUploader;

class Form : public QWidget {
  Q_OBJECT
 public:
  static constexpr quint16 kDiscoveryPort = 2340;

  explicit Form(QWidget* parent = nullptr);
  ~Form() override;

  Ui::Form* ui() const { return ui_.get(); }
  QString versionText() const { return m_version + m_versionSuffix; }

 signals:
  void continueCmd(QString file);
  void unzipFinish();
  void version_check();

 public slots:
  void slotDataArrived(QString strMsg, QString strIp, int nPort);
  void on_uploadComplete(QString file_name);
  void on_sshStateChange(bool bState, QString Err);
  void on_connect_pushButton_clicked();
  void on_update_pushButton_clicked();
  void on_device_pushButton_clicked();
  void on_unzipFinish();
  void on_udpdataReceived();
  void on_timeUpDate();
  void send_version_check_cmd();

 private slots:
  void on_uploadFailed(QString file_name, QString error);
  void on_stepTimeout();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  enum Step { kIdle = 0, kUnpackSent = 1, kUnpacking = 2, kChecking = 3 };

  void append(const QString& line);
  void appendColoured(const QString& line, const QColor& colour);
  void dropUploader();
  // Clears /opt/bin and unpacks the checked package into it.
  void deploy(unsigned run);
  void setLogText(const QString& text);
  // Waits `ms` in a nested event loop; false when the run `run` was ended meanwhile (a new
  // Connect or Search, a dropped connection, the window closing).
  bool wait(int ms, unsigned run);
  bool current(unsigned run) const { return run == m_run && !m_closing; }
  void endRun() { ++m_run; }
  void startUpload(const QString& localFile, const QString& remoteDirectory);
  // Ends an upgrade that cannot go on: the reason in red, the buttons back.
  void stopUpgrade(const QString& reason);
  void readVersion();
  QString packagePath(const QString& model) const;

  std::unique_ptr<Ui::Form> ui_;
  QUdpSocket* m_udpSocket = nullptr;
  QTimer* m_searchTimer = nullptr;
  QTimer* m_stepTimer = nullptr;  // limits the package check and the unpacking
  quint16 m_searchTicks = 0;
  reflasher::FrameScanner m_scanner;
  std::unique_ptr<wf::cipher> m_decrypt;
  sshClient* m_ssh = nullptr;
  QPointer<SecureFileUploader> m_uploader;

  QString m_ip;         // device address
  QString m_type;       // model whose package is used (a variant after the check)
  QString m_foundType;  // model as found, for the log
  int m_step = kIdle;
  int m_syncState = 0;
  bool m_reboot = false;
  bool m_connecting = false;
  bool m_closing = false;
  unsigned m_run = 0;  // number of the current sequence; bumping it ends waits and steps
  QString m_output;    // recent shell output, where the step markers are looked for
  QString m_lastLog;
  QString m_version = QStringLiteral("vf.f");
  QString m_versionSuffix = QStringLiteral(".08");
};
