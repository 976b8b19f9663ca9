// The SSH client against a real OpenSSH server on loopback (fake device of tests/peers).
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "libs/qssh/sftpchannel.h"
#include "libs/qssh/sshconnection.h"
#include "libs/qssh/sshremoteprocess.h"
#include "tests/peers/sshdevice/ssh_device.h"

using namespace QSsh;

namespace {

// The client's time-out for the connects that should succeed: TCP, key exchange and login of
// the sanitized build on a busy machine may take many seconds.
constexpr int kConnectTimeoutS = 30;
// Ten seconds beyond the client's 30, so a connect that hangs meets the client's own time-out
// before the test gives up.
constexpr int kWaitMs = 40000;  // past kConnectTimeoutS
const QString kPassword = QStringLiteral("246813");

}  // namespace

// Qt Test runs the private slots in the order they are declared; they share one device and one
// temporary folder, while each case builds its own connections. A QSignalSpy records the signals,
// and the QTRY macros run the event loop that delivers them. Order matters for the host key:
// aHostKeyIsRememberedAndAChangedOneRefused() replaces it, so a case placed after that one cannot
// use the known_hosts file in home_ that the earlier cases filled.
class QsshTest : public QObject {
  Q_OBJECT

 private:
  // Settings for a login that works; a case changes just the field it is about. With one shared
  // known_hosts file, the first connect stores the device's key and later ones are checked against
  // it.
  SshConnectionParameters parameters(const QString& host, const QString& password = kPassword) {
    SshConnectionParameters p;
    p.setHost(host);
    p.setUserName(QStringLiteral("root"));
    p.setPassword(password);
    p.setPort(22);
    p.timeout = kConnectTimeoutS;
    p.hostKeyDatabasePath = home_.filePath(QStringLiteral("known_hosts"));
    return p;
  }

  QTemporaryDir home_;
  testing::SshDevice device_{QStringLiteral("qssh"), kPassword};

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    QVERIFY(device_.create());
    QVERIFY(device_.start());
  }

  // However a case that powers the device off ends, the next finds it on (start() powers it off
  // first if it is on).
  void cleanup() { QVERIFY(device_.start()); }

  void aShellRunsCommandsAndHandsBackTheirOutput() {
    SshConnection connection(parameters(device_.address()));
    QSignalSpy connected(&connection, &SshConnection::connected);
    connection.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWaitMs);
    QCOMPARE(connection.state(), SshConnection::Connected);

    QSharedPointer<SshRemoteProcess> shell = connection.createRemoteShell();
    QVERIFY(shell);
    QSignalSpy started(shell.data(), &SshRemoteProcess::started);
    // Output arrives in pieces of any size and each read empties the shell's buffer, so the pieces
    // are joined before they are searched.
    QByteArray output;
    connect(shell.data(), &SshRemoteProcess::readyReadStandardOutput, this,
            [&] { output += shell->readAllStandardOutput(); });
    shell->start();
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, kWaitMs);
    // The pty may echo the typed line too, but that holds sum=$((40+2)); sum=42 shows that the
    // shell ran the command.
    QVERIFY(shell->write("cd /opt/bin\necho sum=$((40+2))\n") > 0);
    // The pty turns the shell's newlines into CR LF; the prompt names the folder.
    QTRY_VERIFY_WITH_TIMEOUT(output.contains("sum=42\r\n"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(output.contains("/opt/bin # "), kWaitMs);

    QSignalSpy closed(shell.data(), &SshRemoteProcess::closed);
    shell->write("exit\n");
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, kWaitMs);
    QCOMPARE(closed.at(0).at(0).toInt(), int(SshRemoteProcess::NormalExit));
  }

  void sftpUploadsAFileAndOverwritesAnOlderOne() {
    SshConnection connection(parameters(device_.address()));
    QSignalSpy connected(&connection, &SshConnection::connected);
    connection.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWaitMs);
    QSharedPointer<SftpChannel> sftp = connection.createSftpChannel();
    QVERIFY(sftp);
    QSignalSpy initialized(sftp.data(), &SftpChannel::initialized);
    QSignalSpy finished(sftp.data(), &SftpChannel::finished);
    sftp->initialize();
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, kWaitMs);

    // Large enough to take many chunks, not a multiple of the chunk size.
    QByteArray big(300 * 1024 + 17, Qt::Uninitialized);
    // Random bytes make a lost, repeated or swapped chunk show in the comparison. The size, 307217
    // bytes, is odd, so the last chunk is a partial one for any even chunk size.
    for (char& c : big) c = char(QRandomGenerator::global()->generate());
    const QByteArray small("a shorter second version\n");
    const QString local = home_.filePath(QStringLiteral("package.bin"));
    const QString remote = QStringLiteral("/tmp/package.bin");
    // The cases build on one remote file: the first leaves 307217 bytes, the second must leave
    // just its own 25 with no tail of the first, and the third must report an error and keep those
    // 25.
    struct Case {
      QByteArray content;
      SftpOverwriteMode mode;
      bool ok;
      QByteArray expected;
    } cases[] = {
        {big, SftpOverwriteExisting, true, big},
        {small, SftpOverwriteExisting, true, small},
        {big, SftpSkipExisting, false, small},
    };
    for (const Case& c : cases) {
      QFile f(local);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(c.content);
      f.close();
      finished.clear();
      const SftpJobId job = sftp->uploadFile(local, remote, c.mode);
      QVERIFY(job != SftpInvalidJob);
      QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
      QCOMPARE(finished.at(0).at(0).value<SftpJobId>(), job);
      QCOMPARE(finished.at(0).at(1).toString().isEmpty(), c.ok);
      // Reads the file from the device's own storage, so the check does not depend on the SFTP
      // code under test.
      QFile onDevice(device_.path(remote));
      QVERIFY(onDevice.open(QIODevice::ReadOnly));
      QCOMPARE(onDevice.readAll(), c.expected);
    }

    // A missing local file and a folder that does not exist end their job with an error.
    finished.clear();
    // Both jobs are started without waiting in between: a failed job must not keep the channel
    // from ending the other.
    sftp->uploadFile(home_.filePath(QStringLiteral("missing")), remote, SftpOverwriteExisting);
    sftp->uploadFile(local, QStringLiteral("/no/such/folder/x"), SftpOverwriteExisting);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
    QVERIFY(!finished.at(0).at(1).toString().isEmpty());
    QVERIFY(!finished.at(1).at(1).toString().isEmpty());
  }

  // Each case stops at a different stage: the login, the TCP connect, and the wait for the
  // server's greeting.
  void failuresToConnectAreReportedByKind() {
    QTcpServer silent;  // accepts TCP but never speaks SSH
    // Port 0 lets the system pick a free port, read back with serverPort(). The system completes
    // TCP connects to a listening socket by itself, so the client gets past connecting and then
    // waits.
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    SshConnectionParameters mute = parameters(QStringLiteral("127.0.0.1"));
    mute.setPort(silent.serverPort());
    mute.timeout = 1;
    struct Case {
      const char* name;
      SshConnectionParameters p;
      SshError expected;
    } cases[] = {
        {"wrong password", parameters(device_.address(), QStringLiteral("111111")), SshAuthenticationError},
        {"nobody listening", parameters(QStringLiteral("127.0.0.9")), SshSocketError},
        {"no answer", mute, SshTimeoutError},
    };
    for (const Case& c : cases) {
      SshConnection connection(c.p);
      QSignalSpy errors(&connection, &SshConnection::error);
      QSignalSpy connected(&connection, &SshConnection::connected);
      connection.connectToHost();
      QTRY_VERIFY2_WITH_TIMEOUT(errors.count() == 1, c.name, kWaitMs);
      QCOMPARE(errors.at(0).at(0).value<SshError>(), c.expected);
      QCOMPARE(connected.count(), 0);
      QCOMPARE(connection.state(), SshConnection::Unconnected);
    }
  }

  void disconnectingWhileTheHandshakeWaitsReturnsAtOnce() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    SshConnectionParameters p = parameters(QStringLiteral("127.0.0.1"));
    p.setPort(silent.serverPort());
    p.timeout = kConnectTimeoutS;
    SshConnection connection(p);
    QSignalSpy errors(&connection, &SshConnection::error);
    connection.connectToHost();
    // Connected over TCP: the client now waits for a greeting that never comes.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), kWaitMs);
    QElapsedTimer clock;
    clock.start();
    connection.disconnectFromHost();
    // The limit is half the time-out, 15000 ms: generous for a slow machine, yet exceeded if the
    // disconnect sits out the full 30 seconds.
    QVERIFY2(clock.elapsed() < kConnectTimeoutS * 1000 / 2, "disconnect waited for the handshake's time-out");
    // Runs the event loop so that an error report still queued would be delivered and counted; a
    // disconnect the caller asked for must not raise one.
    QTest::qWait(100);
    QCOMPARE(errors.count(), 0);
  }

  void aHostKeyIsRememberedAndAChangedOneRefused() {
    QTemporaryDir keys;
    SshConnectionParameters p = parameters(device_.address());
    // The folder "sub" does not exist yet, so the client has to create it to store the key.
    p.hostKeyDatabasePath = keys.filePath(QStringLiteral("sub/known_hosts"));
    {
      SshConnection first(p);
      QSignalSpy connected(&first, &SshConnection::connected);
      first.connectToHost();
      QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWaitMs);
    }
    QFile database(p.hostKeyDatabasePath);
    QVERIFY(database.open(QIODevice::ReadOnly));
    QVERIFY(database.readAll().contains("127.0.0.1"));
    {
      SshConnection again(p);
      QSignalSpy connected(&again, &SshConnection::connected);
      again.connectToHost();
      QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWaitMs);
    }

    // The restarted device offers a new key under an address whose old key is on file. That must
    // be refused, not learned as on the first connect.
    QVERIFY(device_.stop());
    QVERIFY(device_.rekey());
    QVERIFY(device_.start());
    SshConnection changed(p);
    QSignalSpy errors(&changed, &SshConnection::error);
    QSignalSpy connected(&changed, &SshConnection::connected);
    changed.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kWaitMs);
    QCOMPARE(errors.at(0).at(0).value<SshError>(), SshHostKeyError);
    QCOMPARE(connected.count(), 0);

    SshConnectionParameters strict = parameters(device_.address());
    // Nothing has written this file, so the device's key is unknown. Strict mode must refuse it,
    // where the default mode accepted and stored an unknown key for the first connection above.
    strict.hostKeyDatabasePath = keys.filePath(QStringLiteral("empty_known_hosts"));
    strict.hostKeyCheckingMode = SshHostKeyCheckingStrict;
    SshConnection unknown(strict);
    QSignalSpy unknownErrors(&unknown, &SshConnection::error);
    unknown.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(unknownErrors.count(), 1, kWaitMs);
    QCOMPARE(unknownErrors.at(0).at(0).value<SshError>(), SshHostKeyError);
  }

  void aDeviceThatGoesAwayBreaksTheConnectionAndItsShell() {
    QTemporaryDir keys;  // the device has a new host key since the test before
    SshConnectionParameters p = parameters(device_.address());
    p.hostKeyDatabasePath = keys.filePath(QStringLiteral("known_hosts"));
    SshConnection connection(p);
    connection.connectToHost();
    // Creating the spy after connectToHost() misses nothing: the event loop delivers the signal,
    // and it first runs in the wait below.
    QSignalSpy connected(&connection, &SshConnection::connected);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWaitMs);
    QSharedPointer<SshRemoteProcess> shell = connection.createRemoteShell();
    QSignalSpy started(shell.data(), &SshRemoteProcess::started);
    QSignalSpy closed(shell.data(), &SshRemoteProcess::closed);
    QSignalSpy errors(&connection, &SshConnection::error);
    shell->start();
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, kWaitMs);

    // Stopping the device cuts the connection under a running shell. The connection's error and
    // the shell's closed() are separate reports, so each is waited for.
    QVERIFY(device_.stop());
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kWaitMs);
    QCOMPARE(errors.at(0).at(0).value<SshError>(), SshSocketError);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, kWaitMs);
    QCOMPARE(shell->write("echo late\n"), qint64(-1));
  }
};

QTEST_GUILESS_MAIN(QsshTest)
#include "qssh_test.moc"
