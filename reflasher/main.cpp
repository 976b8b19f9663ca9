// reflasher: finds a payload on the LAN and replaces its firmware over SSH and SFTP.
#include <QApplication>

#include "reflasher/form.h"

int main(int argc, char* argv[]) {
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication app(argc, argv);
  Form window;
  window.show();
  return app.exec();
}
