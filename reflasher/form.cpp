/*
 * Drives a firmware upgrade as a chain of button clicks, timers, socket signals and shell answers.
 * A search takes model and address from a broadcast, Connect opens the SSH session and checks that
 * a local package exists, and Upgrade uploads that package, tests it, unpacks it, syncs and
 * reboots. m_step says which shell answer slotDataArrived() is waiting for, and m_output gathers
 * the text in which it is sought. Waits are nested event loops, so other slots run during them. A
 * sequence therefore keeps the m_run number it began with and stops once endRun() has moved that
 * number on.
 */
#include "reflasher/form.h"

#include <QCloseEvent>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include "protocols/wf/wf_keys.h"
#include "reflasher/securefileuploader.h"
#include "reflasher/settings.h"
#include "reflasher/sshclient.h"
#include "ui_form.h"

namespace {

constexpr int kSearchTickMs = 200;
constexpr quint16 kSearchTickCap = 100;
constexpr quint16 kSearchTicksWithoutDevice = 25;  // then the search gives up, about 5.2 s
constexpr qint64 kDatagramBytes = 2048;
constexpr int kCommandGapMs = 200;
constexpr int kSyncPollMs = 1000;
constexpr int kSyncPolls = 19;
constexpr int kCheckLimitMs = 60 * 1000;    // testing the package in /tmp
constexpr int kUnpackLimitMs = 180 * 1000;  // unpacking it into /opt/bin
constexpr int kShellOutputKeptChars = 16 * 1024;
const QColor kSuccessColour(2, 159, 92);
// Relative to the working directory of the process, not to the program's own location.
const QString kFirmwareDir = QStringLiteral("./firmware/");
const QString kPackageSuffix = QStringLiteral(".kvo");
const QString kRemoteDir = QStringLiteral("/tmp");

// Commands end with an echo of their exit status. The shell's own echo of the command line
// shows "$?", so only the real answer matches.
const QString kCheckMarker = QStringLiteral("firmware check: ");
const QString kDeployMarker = QStringLiteral("firmware deploy: ");

// Gives the number after the first marker in `output`, or nothing while no number has arrived.
// Because the first match wins, m_output has to be emptied before a command with a marker is sent,
// or an older answer would be taken for the new one.
std::optional<int> statusAfter(const QString& output, const QString& marker) {
  const QRegularExpression re(QRegularExpression::escape(marker) + QStringLiteral("(\\d+)"));
  const QRegularExpressionMatch m = re.match(output);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toInt();
}

}  // namespace

// No connect() is made for the buttons: setupUi() links slots named on_<object>_clicked by name,
// so renaming a button or its slot breaks that link without a build error.
Form::Form(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::Form>()) {
  ui_->setupUi(this);
  readVersion();
  ui_->label->setText(m_version + m_versionSuffix);
  setWindowTitle(QStringLiteral("KVO") + QStringLiteral(" Upgrade Tool"));

  m_udpSocket = new QUdpSocket(this);
  connect(m_udpSocket, &QUdpSocket::readyRead, this, &Form::on_udpdataReceived);
  m_ssh = new sshClient(this);
  connect(m_ssh, &sshClient::sigDataArrived, this, &Form::slotDataArrived);
  connect(m_ssh, &sshClient::sigConnectStateChanged, this, &Form::on_sshStateChange);

  const wf::key_load keys = wf::load_keys(QFile::encodeName(reflasher::settings().wfKeyPath).toStdString());
  // A refused key file is only logged. The window still opens, and the cipher is built from
  // whatever value load_keys() returned.
  if (keys.source == wf::key_source::refused) qWarning() << "wf key file refused:" << keys.error.c_str();
  m_decrypt = std::make_unique<wf::cipher>(keys.value, wf::direction::decrypt);

  m_searchTimer = new QTimer(this);
  connect(m_searchTimer, &QTimer::timeout, this, &Form::on_timeUpDate);
  m_stepTimer = new QTimer(this);
  m_stepTimer->setSingleShot(true);
  connect(m_stepTimer, &QTimer::timeout, this, &Form::on_stepTimeout);
  // Queued: the unpack's answer arrives inside a shell output slot, and the rest of the
  // sequence waits in nested loops of its own.
  connect(this, &Form::unzipFinish, this, &Form::on_unzipFinish, Qt::QueuedConnection);
  connect(this, &Form::version_check, this, &Form::send_version_check_cmd);
  ui_->update_pushButton->setEnabled(false);
}

Form::~Form() = default;

// Takes the version from the first line of version.txt, leaving the default suffix, so "v1.2" is
// shown as "v1.2.08". Failing that, the file "test" supplies version and suffix on two lines. If
// neither opens, both defaults from the class stay.
void Form::readVersion() {
  QFile version(kFirmwareDir + QStringLiteral("version.txt"));
  if (version.open(QIODevice::ReadOnly | QIODevice::Text)) {
    m_version = QTextStream(&version).readLine();
    return;
  }
  qDebug() << "无法打开文件";
  QFile test(kFirmwareDir + QStringLiteral("test"));
  if (!test.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug() << "无法打开文件test";
    return;
  }
  QTextStream in(&test);
  m_version = in.readLine();
  m_versionSuffix = in.readLine();
}

QString Form::packagePath(const QString& model) const { return kFirmwareDir + model + kPackageSuffix; }

void Form::append(const QString& line) {
  ui_->textBrowser->append(line);
  m_lastLog = line;
}

// The text colour of the browser applies to whatever is appended later, so it is put back to black
// for the plain lines that follow.
void Form::appendColoured(const QString& line, const QColor& colour) {
  ui_->textBrowser->setTextColor(colour);
  append(line);
  ui_->textBrowser->setTextColor(Qt::black);
}

void Form::setLogText(const QString& text) {
  ui_->textBrowser->setText(text);
  m_lastLog = text;
}

// Clicks, timers and shell output are handled while this loop runs, so members may have changed on
// return. A caller that gets false has to leave at once, since a newer sequence may own the state
// by then.
bool Form::wait(int ms, unsigned run) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return current(run);
}

void Form::closeEvent(QCloseEvent* event) {
  // Makes current() false for every run number, so a sequence still inside wait() sends nothing
  // more after the window has closed.
  m_closing = true;
  endRun();
  m_searchTimer->stop();
  m_stepTimer->stop();
  QWidget::closeEvent(event);
}

// Disconnecting first keeps a late signal of the old upload from reaching a newer sequence.
// Deletion is deferred because this can run inside the uploader's own uploadFailed signal, by way
// of stopUpgrade().
void Form::dropUploader() {
  if (!m_uploader) return;
  m_uploader->disconnect(this);
  m_uploader->deleteLater();
  m_uploader.clear();
}

// ---- Discovery ----

void Form::on_device_pushButton_clicked() {
  ui_->textBrowser->setTextColor(Qt::black);
  setLogText(QStringLiteral("searching device online..."));
  m_ssh->closeConnection();
  endRun();
  dropUploader();
  m_step = kIdle;
  m_syncState = 0;
  // A socket that is still bound from an earlier search cannot be bound again, so it is closed
  // first.
  m_udpSocket->close();
  ui_->connect_pushButton->setEnabled(true);
  ui_->update_pushButton->setEnabled(false);
  m_ssh->closeConnection();
  m_searchTicks = 0;
  const bool bound = m_udpSocket->bind(QHostAddress::Any, kDiscoveryPort, QAbstractSocket::DefaultForPlatform);
  qDebug() << "bind" << kDiscoveryPort << (bound ? "true" : "false");
  if (bound) {
    m_searchTimer->start(kSearchTickMs);
  } else {
    append(QStringLiteral("bind port fail,please close Wrenfield"));
  }
}

void Form::on_timeUpDate() {
  if (m_searchTicks != kSearchTickCap) ++m_searchTicks;
  // The 26th tick is the first to pass the limit of 25: 26 x 200 ms = 5.2 s.
  if (m_searchTicks <= kSearchTicksWithoutDevice) return;
  m_searchTimer->stop();
  setLogText(QStringLiteral("No online device found\n"));
  m_udpSocket->close();
}

void Form::on_udpdataReceived() {
  if (!m_udpSocket->hasPendingDatagrams()) return;
  const QNetworkDatagram datagram = m_udpSocket->receiveDatagram(kDatagramBytes);
  const QByteArray bytes = datagram.data();
  if (bytes.isEmpty()) return;
  // Any non-empty datagram restarts the count, whether or not it holds a usable frame, so the
  // search gives up only after silence on the port.
  m_searchTicks = 0;
  for (char c : bytes) {
    const auto event = m_scanner.feed(uint8_t(c));
    if (event == reflasher::FrameScanner::Event::length) qDebug() << "pkt_len" << m_scanner.length();
    if (event != reflasher::FrameScanner::Event::frame) continue;
    const auto code = reflasher::deviceInfoModelCode(*m_decrypt, m_scanner.frame());
    // A frame that fails the check is skipped and scanning goes on with the next byte, so a good
    // frame later in the same datagram is still found.
    if (!code) continue;
    m_foundType = m_type = reflasher::modelName(*code);
    m_ip = reflasher::senderText(datagram.senderAddress());
    const QString field = QStringLiteral("%1/%2").arg(m_foundType, m_ip);
    ui_->ip_lineEdit->setText(field);
    setLogText(QStringLiteral("Find %1").arg(field));
    m_searchTimer->stop();
    m_udpSocket->close();
    m_scanner.reset();
    return;
  }
}

// ---- Connection ----

void Form::on_connect_pushButton_clicked() {
  ui_->textBrowser->setTextColor(Qt::black);
  m_ssh->closeConnection();
  endRun();
  dropUploader();
  m_connecting = false;
  m_reboot = false;
  m_step = kIdle;
  ui_->textBrowser->clear();

  // The field is expected as model/address, the form in which a search fills it in, and it may
  // also be typed by hand. Text with no slash or with two of them does not give two parts and is
  // refused.
  const QStringList parts = ui_->ip_lineEdit->text().split(QLatin1Char('/'));
  if (parts.size() != 2) {
    setLogText(QStringLiteral("ip&type err\n"));
    return;
  }
  m_type = parts[0];
  m_foundType = parts[0];
  m_ip = parts[1];
  // The model names the package in the device's shell commands: plain names only.
  static const QRegularExpression kPlainName(QStringLiteral("^[A-Za-z0-9_-]+$"));
  if (!kPlainName.match(m_type).hasMatch() || !QFile::exists(packagePath(m_type))) {
    append(QStringLiteral("gimbal type is err!"));
    return;
  }
  append(QStringLiteral("waiting for link device:%1 ....").arg(m_ip));
  const unsigned run = m_run;
  QThread::msleep(200);
  // The first connection is dropped before use; only the second one's "ok" counts.
  m_ssh->connectToDevice(m_ip);
  if (!wait(200, run)) return;
  m_ssh->closeConnection();
  if (!wait(500, run)) return;
  m_ssh->connectToDevice(m_ip);
  m_connecting = true;
}

// The outcome is read from the text in Err alone. An "ok" that comes while m_connecting is false,
// such as that of the first, discarded connection, changes nothing.
void Form::on_sshStateChange(bool bState, QString Err) {
  Q_UNUSED(bState);
  qDebug() << "on_sshStateChange:" << Err;
  if (Err == QLatin1String("ok") && m_connecting) {
    append(QStringLiteral("link device:%1 successfully,please click \"Upgrade\" button.").arg(m_ip));
    ui_->connect_pushButton->setEnabled(false);
    ui_->update_pushButton->setEnabled(true);
    m_connecting = false;
    // Connected directly, so send_version_check_cmd() and its nested wait run inside this call.
    // State that must be set before other events are handled has to be set above it.
    emit version_check();
  } else if (Err.contains(QLatin1String("SshTimeoutError"))) {
    append(QStringLiteral("link device:%1 timeout,please check device.").arg(m_ip));
    m_ssh->closeConnection();
    ui_->connect_pushButton->setEnabled(true);
  } else if (Err.contains(QLatin1String("SshHostKeyError"))) {
    // The device answers with another key than the one it had: nothing is sent to it.
    m_connecting = false;
    endRun();
    dropUploader();
    appendColoured(QStringLiteral("link device:%1 host key mismatch,connection refused.").arg(m_ip), Qt::red);
    m_ssh->closeConnection();
    ui_->connect_pushButton->setEnabled(true);
    ui_->update_pushButton->setEnabled(false);
    ui_->device_pushButton->setEnabled(true);
  } else if (Err.contains(QLatin1String("SshSocketError"))) {
    // After the reboot command a lost connection is the expected sign of success; at any other
    // time it ends the sequence. The flag is cleared before the pause so that a second error
    // arriving meanwhile is not announced as another success.
    if (m_reboot) {
      m_reboot = false;
      QEventLoop loop;
      QTimer::singleShot(1000, &loop, &QEventLoop::quit);
      loop.exec();
      appendColoured(QStringLiteral("upgrade successfully.\n"), kSuccessColour);
    } else {
      endRun();
      dropUploader();
      m_stepTimer->stop();
      m_step = kIdle;
      append(QStringLiteral("device:%1 connection break,please check network.").arg(m_ip));
    }
    m_ssh->closeConnection();
    ui_->connect_pushButton->setEnabled(true);
    ui_->update_pushButton->setEnabled(true);
    ui_->device_pushButton->setEnabled(true);
  }
}

void Form::send_version_check_cmd() {
  const unsigned run = m_run;
  if (!wait(kCommandGapMs, run)) return;
  m_ssh->slotSend(QStringLiteral("fw_printenv\n"));
  qDebug() << "version check\n";
}

// Receives shell output in pieces of arbitrary size. The status markers are looked for in the
// collected m_output, so one that is split over two pieces is still recognised.
void Form::slotDataArrived(QString strMsg, QString strIp, int nPort) {
  Q_UNUSED(strIp);
  Q_UNUSED(nPort);
  m_output += strMsg;
  // Keeps the newest 16384 characters. The marker comes after the command's other output, so
  // cutting from the front does not lose it.
  if (m_output.size() > kShellOutputKeptChars) m_output = m_output.right(kShellOutputKeptChars);

  if (m_step == kUnpackSent && strMsg.contains(QLatin1String("Archive"))) m_step = kUnpacking;
  if (m_step == kUnpacking) qDebug() << "unzip:" << strMsg;
  if (strMsg.contains(QLatin1String("sync"))) m_syncState = 1;
  // State 1 means "sync" was seen, and state 2 that the prompt came back after it. Both can arrive
  // in one piece, which then moves the state from 0 to 2 in this call. The prompt names /opt/bin
  // because deploy() changed into it.
  if (m_syncState != 0 && strMsg.contains(QLatin1String("/opt/bin #"))) m_syncState = 2;
  qDebug() << "user:" << strMsg;

  const int at = strMsg.indexOf(QLatin1String("sdupdate="));
  if (at >= 0) {
    const QString rest = strMsg.mid(at + 9);
    // With no line end in this piece indexOf() gives -1, and left(-1) returns the whole rest.
    const QString value = rest.left(rest.indexOf(QLatin1String("\r\n")));
    // Only m_type moves to the variant, so dorlinx.kvo is uploaded while the log goes on naming
    // the model in m_foundType. The package has to be looked up again because Connect checked the
    // one for dorlin.
    if (value.contains(QLatin1String("DDR")) && m_type == QLatin1String("dorlin")) m_type = QStringLiteral("dorlinx");
    if (!QFile::exists(packagePath(m_type))) {
      append(QStringLiteral("firmware missing!"));
      m_ssh->closeConnection();
      m_connecting = false;
      ui_->connect_pushButton->setEnabled(true);
      ui_->update_pushButton->setEnabled(false);
    }
  }

  if (m_step == kChecking) {
    if (const auto status = statusAfter(m_output, kCheckMarker)) {
      m_stepTimer->stop();
      m_step = kIdle;
      m_output.clear();
      if (*status == 0) {
        // Queued so that deploy(), which waits in a nested loop, starts after this slot has
        // returned. The run number is captured now, so a Connect or Search handled before the call
        // makes deploy() return without touching the device.
        QMetaObject::invokeMethod(
            this, [this, run = m_run] { deploy(run); }, Qt::QueuedConnection);
      } else {
        stopUpgrade(QStringLiteral("firmware %1 is damaged,upgrade stopped.").arg(m_foundType));
      }
    }
  } else if (m_step == kUnpackSent || m_step == kUnpacking) {
    if (const auto status = statusAfter(m_output, kDeployMarker)) {
      m_stepTimer->stop();
      m_output.clear();
      if (*status == 0) {
        emit unzipFinish();
      } else {
        m_step = kIdle;
        stopUpgrade(QStringLiteral("deploy %1 failed,please upgrade again.").arg(m_foundType));
      }
    }
  }
}

// ---- Upgrade ----

void Form::on_update_pushButton_clicked() {
  m_reboot = false;
  m_step = kIdle;
  // Ends any sequence still waiting, then takes the new number for this one.
  endRun();
  const unsigned run = m_run;
  ui_->update_pushButton->setEnabled(false);
  ui_->device_pushButton->setEnabled(false);
  append(QStringLiteral("start upgrading..."));
  static const char* const kStops[] = {"killall visiond\n", "killall quillsvc\n", "killall mountd\n",
                                       "killall mediamtx\n"};
  // The services are stopped one at a time with 200 ms after each, so about 0.8 s passes before
  // the upload begins.
  for (const char* command : kStops) {
    m_ssh->slotSend(QString::fromLatin1(command));
    if (!wait(kCommandGapMs, run)) return;
  }
  // Nothing is removed from /opt/bin before the package is on the device and checked.
  startUpload(packagePath(m_type), kRemoteDir);
  append(QStringLiteral("uploading firmware %1...").arg(m_foundType));
}

void Form::startUpload(const QString& localFile, const QString& remoteDirectory) {
  qDebug() << m_ip << localFile << remoteDirectory;
  if (m_ip.isEmpty() || localFile.isEmpty() || remoteDirectory.isEmpty()) {
    qDebug() << "sftp param err";
    return;
  }
  dropUploader();
  m_uploader = new SecureFileUploader(this);
  // Both signals are connected before upload() is called, so that a result reported early is not
  // missed.
  connect(m_uploader, &SecureFileUploader::uploadComplete, this, &Form::on_uploadComplete);
  connect(m_uploader, &SecureFileUploader::uploadFailed, this, &Form::on_uploadFailed);
  const reflasher::Settings& s = reflasher::settings();
  m_uploader->upload(localFile, remoteDirectory, m_ip, s.userName, s.password);
  m_step = kIdle;
}

void Form::on_uploadComplete(QString file_name) {
  qDebug() << "up_load" << file_name << "successfully";
  if (!QFileInfo(file_name).fileName().contains(QLatin1String("kvo"))) return;
  append(QStringLiteral("upload %1 successfully").arg(m_foundType));
  m_output.clear();
  // Set before the command goes out, so that its answer is taken as the check result. For model
  // dorlin the command is: unzip -t /tmp/dorlin.kvo >/dev/null 2>&1; echo "firmware check: $?".
  // The semicolon makes the status come back after a failed test too.
  m_step = kChecking;
  m_ssh->slotSend(QStringLiteral("unzip -t %1/%2%3 >/dev/null 2>&1; echo \"%4$?\"\n")
                      .arg(kRemoteDir, m_type, kPackageSuffix, kCheckMarker));
  m_stepTimer->start(kCheckLimitMs);
}

void Form::on_uploadFailed(QString file_name, QString error) {
  qDebug() << "up_load" << file_name << "failed:" << error;
  stopUpgrade(QStringLiteral("upload %1 failed,upgrade stopped.").arg(m_foundType));
}

void Form::deploy(unsigned run) {
  if (!current(run)) return;
  // One command, so nothing is removed anywhere else when /opt/bin cannot be entered.
  m_ssh->slotSend(QStringLiteral("cd /opt/bin && rm -rf *\n"));
  if (!wait(kCommandGapMs, run)) return;
  append(QStringLiteral("deploying firmware %1...").arg(m_foundType));
  const QString command =
      QStringLiteral("unzip /tmp/%1%2 -d /opt/bin/; echo \"%3$?\"\n").arg(m_type, kPackageSuffix, kDeployMarker);
  qDebug() << "kvo cmd str" << command;
  // Drops the text gathered so far, so only output from the unpacking can supply the deploy
  // status. Unlike the check, unzip's own output is left on, since "Archive" in it moves the step
  // to kUnpacking.
  m_output.clear();
  m_ssh->slotSend(command);
  m_step = kUnpackSent;
  m_stepTimer->start(kUnpackLimitMs);
}

// Search and Connect set the step to kIdle without stopping this timer, so a timeout left over
// from an abandoned upgrade matches neither branch and does nothing.
void Form::on_stepTimeout() {
  if (m_step == kChecking) {
    m_step = kIdle;
    stopUpgrade(QStringLiteral("firmware %1 check got no answer,upgrade stopped.").arg(m_foundType));
  } else if (m_step == kUnpackSent || m_step == kUnpacking) {
    m_step = kIdle;
    stopUpgrade(QStringLiteral("deploy %1 got no answer,please upgrade again.").arg(m_foundType));
  }
}

// The SSH connection stays open, so Upgrade can be clicked again without a new Connect. m_step is
// not touched here: callers have it at kIdle already.
void Form::stopUpgrade(const QString& reason) {
  endRun();
  dropUploader();
  m_stepTimer->stop();
  appendColoured(reason, Qt::red);
  ui_->update_pushButton->setEnabled(true);
  ui_->device_pushButton->setEnabled(true);
}

void Form::on_unzipFinish() {
  const unsigned run = m_run;
  append(QStringLiteral("deploy %1 successfully").arg(m_foundType));
  m_ssh->slotSend(QStringLiteral("chmod 777 -R /opt/bin/kvo\n"));
  m_step = kIdle;
  if (!wait(kCommandGapMs, run)) return;

  // Cleared just before sync is sent, so a state left from earlier output cannot end the polling
  // below too soon.
  m_syncState = 0;
  if (!wait(kCommandGapMs, run)) return;
  append(QStringLiteral("saving configure..."));
  m_ssh->slotSend(QStringLiteral("sync\n"));
  // Waits up to 19 x 1 s for the prompt to return, which shows that the unpacked files have been
  // flushed to storage. When that time is up the reboot is sent anyway.
  for (int i = 0; i < kSyncPolls && m_syncState != 2; ++i)
    if (!wait(kSyncPollMs, run)) return;

  if (!wait(kCommandGapMs, run)) return;
  m_ssh->slotSend(QStringLiteral("reboot\n"));
  // From here the next SshSocketError is reported as a successful upgrade, unless a click on
  // Connect or Upgrade clears the flag first.
  m_reboot = true;
  if (!wait(kCommandGapMs, run)) return;
  ui_->connect_pushButton->setEnabled(true);
  ui_->update_pushButton->setEnabled(true);
}
