// reflasher's settings: the device login, where host keys and the wf key are kept, and the SSH
// time-out. Read from the user's settings file (QSettings, organisation "kvo", application
// "reflasher"), each overridable by an environment variable: REFLASHER_SSH_USER,
// REFLASHER_SSH_PASSWORD, REFLASHER_SSH_TIMEOUT_S, REFLASHER_KNOWN_HOSTS, REFLASHER_WF_KEY.
// The program only reads them; the password is never logged, shown or written anywhere.
#pragma once

#include <QString>

namespace reflasher {

struct Settings {
  QString userName = QStringLiteral("root");
  QString password = QStringLiteral("123456");  // six decimal digits
  int timeoutS = 30;                            // SSH connection time-out
  QString knownHostsPath;                       // device host keys, remembered on first use
  QString wfKeyPath;                            // wf key and IV, as mountd's key file
};

// Read at first use. GUI thread.
const Settings& settings();
// Reads them again (tests change the environment between cases).
void reloadSettings();

}  // namespace reflasher
