// The maintainer's side of the system test: reflasher's own window searches the LAN for a
// payload and prints what it found ("name/address") on standard output.
//   system_reflasher_find SECONDS
// Ends with status 0 once the address field is filled, 1 when nothing was found in time.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "reflasher/form.h"

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? QString(argv[1]).toInt() : 20;
  Form form;
  auto* search = form.findChild<QPushButton*>(QStringLiteral("device_pushButton"));
  auto* field = form.findChild<QLineEdit*>(QStringLiteral("ip_lineEdit"));
  if (search == nullptr || field == nullptr) return 2;
  search->click();

  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!field->text().isEmpty()) {
      std::printf("found %s\n", field->text().toUtf8().constData());
      std::fflush(stdout);
      app.exit(0);
    } else if (clock.elapsed() > seconds * 1000) {
      app.exit(1);
    }
  });
  poll.start(50);
  return app.exec();
}
