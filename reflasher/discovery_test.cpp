// Finding a payload from its broadcast: the frame collector, the model table, and the window's
// search against senders of real wf frames (sealed with the shared codec) in a namespace of
// the test's own.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUdpSocket>
#include <QtTest>

#include <vector>

#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"
#include "reflasher/discovery.h"
#include "reflasher/form.h"
#include "reflasher/settings.h"
#include "testing/wf_frames.h"

namespace {

constexpr int kFoundMs = 20000;   // a datagram to the window, on a busy machine
constexpr int kGiveUpMs = 20000;  // the search's 5.2 s, counted by a timer a busy machine delays

std::vector<uint8_t> deviceInfoFrame(char model, uint16_t sequence = 0) {
  wf::device_info_msg m;
  m.model_code = uint8_t(model);
  m.address = {10, 0, 0, 1};  // not what reflasher shows: it takes the datagram's sender
  m.stream = "rtsp://10.0.0.1\n";
  return testkit::WfSealed(m, sequence);
}

std::vector<uint8_t> gimbalStatusFrame(uint16_t sequence) {
  return testkit::WfSealed(wf::gimbal_status_msg{}, sequence);
}

QByteArray bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size()));
}

// Feeds bytes to a scanner; the model codes of the device-info messages it accepts.
QString scan(reflasher::FrameScanner& scanner, const std::vector<uint8_t>& data) {
  wf::cipher dec(wf::default_keys, wf::direction::decrypt);
  QString codes;
  for (uint8_t b : data)
    if (scanner.feed(b) == reflasher::FrameScanner::Event::frame)
      if (auto code = reflasher::deviceInfoModelCode(dec, scanner.frame())) codes += QLatin1Char(*code);
  return codes;
}

// A payload broadcasting like mountd: one frame every 18.5 ms from its address, port 2339, to
// 255.255.255.255:2340, the device-info message once in 51 frames.
class Broadcaster : public QObject {
 public:
  Broadcaster(const QString& address, char model, bool withDeviceInfo = true)
      : model_(model), withDeviceInfo_(withDeviceInfo) {
    QVERIFY(socket_.bind(QHostAddress(address), 2339));
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      cycle_ = (cycle_ + 1) % 51;
      const auto frame = cycle_ == 0 && withDeviceInfo_ ? deviceInfoFrame(model_, 0) : gimbalStatusFrame(cycle_);
      socket_.writeDatagram(bytes(frame), QHostAddress::Broadcast, Form::kDiscoveryPort);
    });
    timer_.start(18);
  }
  void stop() { timer_.stop(); }

 private:
  QUdpSocket socket_;
  QTimer timer_;
  char model_;
  bool withDeviceInfo_;
  int cycle_ = 0;
};

QString logText(Form& form) { return form.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(); }
QString field(Form& form) { return form.findChild<QLineEdit*>(QStringLiteral("ip_lineEdit"))->text(); }
void search(Form& form) { form.findChild<QPushButton*>(QStringLiteral("device_pushButton"))->click(); }

}  // namespace

class DiscoveryTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir home_;

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));  // a line per frame otherwise
    qputenv("REFLASHER_KNOWN_HOSTS", home_.filePath(QStringLiteral("known_hosts")).toLocal8Bit());
    qputenv("REFLASHER_WF_KEY", home_.filePath(QStringLiteral("no_wf_key")).toLocal8Bit());
    reflasher::reloadSettings();
    for (const char* address : {"192.168.144.108/32", "192.168.144.109/32"})
      QCOMPARE(QProcess::execute(QStringLiteral("ip"), {"addr", "add", address, "dev", "lo"}), 0);
  }

  void modelCodesNameTheModels() {
    const struct {
      char code;
      const char* name;
    } cases[] = {{'1', "kestrum"}, {'2', "kestlin"}, {'3', "dorvale"}, {'4', "dorlin"},
                 {'C', "pellam"},  {'H', "pellor"},  {'O', "dorlinv"}, {'P', "sarnoth"},
                 {'Q', "sarnick"}, {'5', "unknow"},  {31, "unknow"},   {'c', "unknow"}};
    for (const auto& c : cases) QCOMPARE(reflasher::modelName(c.code), QString::fromLatin1(c.name));
  }

  void theCollectorFindsDeviceInfoFramesAndSkipsTheRest() {
    const auto info = deviceInfoFrame('1');
    auto badCrc = info;
    badCrc[30] ^= 0x01;  // inside the cipher text: the decrypted block no longer checks
    auto overlong = info;
    overlong[4] = 0x00;  // total length 2048
    overlong[5] = 0x08;
    auto tooShort = info;
    tooShort[4] = 5;  // shorter than its own header
    tooShort[5] = 0;
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
      std::vector<uint8_t> all;
      for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
      return all;
    };
    const std::vector<uint8_t> extraSync = {0x5B};
    const std::vector<uint8_t> noise = {0x00, 0x5B, 0xA4, 0x00, 0x5B, 0xA4, 0xF1, 0x00, 0x11};
    const struct {
      const char* name;
      std::vector<uint8_t> data;
      const char* codes;
    } cases[] = {
        {"one frame", info, "1"},
        {"5B 5B A4 F1 1A starts at the second 5B", join({extraSync, info}), "1"},
        {"noise before", join({noise, info}), "1"},
        {"gimbal status", gimbalStatusFrame(7), ""},
        {"bad CRC, then a good one", join({badCrc, deviceInfoFrame('4')}), "4"},
        {"length above 2047, then a good one", join({overlong, deviceInfoFrame('C')}), "C"},
        {"length below a block, then a good one", join({tooShort, deviceInfoFrame('H')}), "H"},
        {"two in a row", join({deviceInfoFrame('2'), deviceInfoFrame('Q')}), "2Q"},
    };
    for (const auto& c : cases) {
      reflasher::FrameScanner scanner;
      QVERIFY2(scan(scanner, c.data) == QLatin1String(c.codes), c.name);
    }

    // A frame split over two datagrams is kept across them.
    reflasher::FrameScanner scanner;
    QCOMPARE(scan(scanner, {info.begin(), info.begin() + 11}), QString());
    QCOMPARE(scan(scanner, {info.begin() + 11, info.end()}), QStringLiteral("1"));

    // Frames sealed with another key are not accepted.
    wf::keys other = wf::default_keys;
    other.key[0] ^= 0xFF;
    wf::cipher dec(other, wf::direction::decrypt);
    reflasher::FrameScanner foreign;
    bool complete = false;
    for (uint8_t b : info) complete = foreign.feed(b) == reflasher::FrameScanner::Event::frame || complete;
    QVERIFY(complete);
    QVERIFY(!reflasher::deviceInfoModelCode(dec, foreign.frame()));
  }

  void aBroadcastingDeviceIsFound() {
    Form form;
    form.show();
    Broadcaster device(QStringLiteral("192.168.144.108"), '1');
    search(form);
    QCOMPARE(logText(form), QStringLiteral("searching device online..."));
    QTRY_COMPARE_WITH_TIMEOUT(field(form), QStringLiteral("kestrum/192.168.144.108"), kFoundMs);
    QCOMPARE(logText(form), QStringLiteral("Find kestrum/192.168.144.108"));
    device.stop();
    // With REFLASHER_SCREENSHOT set (a command, run under Xvfb), the window is captured.
    if (qEnvironmentVariableIsSet("REFLASHER_SCREENSHOT")) {
      QTest::qWait(300);
      QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), qEnvironmentVariable("REFLASHER_SCREENSHOT")});
    }
  }

  void withoutADeviceTheSearchGivesUpAfterAboutFiveSeconds() {
    Form form;
    for (int round = 0; round < 2; ++round) {  // a second search waits the full time again
      QElapsedTimer clock;
      clock.start();
      search(form);
      QCOMPARE(logText(form), QStringLiteral("searching device online..."));
      QTRY_COMPARE_WITH_TIMEOUT(logText(form).trimmed(), QStringLiteral("No online device found"), kGiveUpMs);
      // 26 ticks of 200 ms; a busy machine only makes them later.
      QVERIFY2(clock.elapsed() >= 4500, qPrintable(QString::number(clock.elapsed())));
    }
    QCOMPARE(field(form), QString());
  }

  void gimbalStatusFramesKeepTheSearchAlive() {
    Form form;
    Broadcaster device(QStringLiteral("192.168.144.108"), '1', /*withDeviceInfo=*/false);
    search(form);
    QTest::qWait(7000);
    QCOMPARE(logText(form), QStringLiteral("searching device online..."));
    device.stop();
    QTRY_COMPARE_WITH_TIMEOUT(logText(form).trimmed(), QStringLiteral("No online device found"), kGiveUpMs);
  }

  void theFirstDeviceToAnswerWins() {
    Form form;
    search(form);
    QUdpSocket first, second;
    QVERIFY(first.bind(QHostAddress(QStringLiteral("192.168.144.109")), 2339));
    QVERIFY(second.bind(QHostAddress(QStringLiteral("192.168.144.108")), 2339));
    first.writeDatagram(bytes(deviceInfoFrame('3')), QHostAddress::Broadcast, Form::kDiscoveryPort);
    QTRY_COMPARE_WITH_TIMEOUT(field(form), QStringLiteral("dorvale/192.168.144.109"), kFoundMs);
    second.writeDatagram(bytes(deviceInfoFrame('1')), QHostAddress::Broadcast, Form::kDiscoveryPort);
    QTest::qWait(300);
    QCOMPARE(field(form), QStringLiteral("dorvale/192.168.144.109"));
    QCOMPARE(logText(form), QStringLiteral("Find dorvale/192.168.144.109"));
  }

  void aPortHeldByAnotherProgramIsReported() {
    QUdpSocket other;
    QVERIFY(other.bind(QHostAddress::Any, Form::kDiscoveryPort, QAbstractSocket::DontShareAddress));
    Form form;
    search(form);
    QCOMPARE(logText(form), QStringLiteral("searching device online...\nbind port fail,please close Wrenfield"));
    QTest::qWait(6000);
    QVERIFY(!logText(form).contains(QLatin1String("No online device found")));
  }
};

QTEST_MAIN(DiscoveryTest)
#include "discovery_test.moc"
