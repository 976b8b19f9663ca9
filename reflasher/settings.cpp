/*
 * Fills a Settings in layers, the struct's defaults, then the settings file, then the environment,
 * each overriding the one before, and keeps the result in one static object that settings() hands
 * out by reference.
 */
#include "reflasher/settings.h"

#include <QSettings>
#include <QStandardPaths>

namespace reflasher {
namespace {

Settings load() {
  Settings s;
  QSettings file(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("kvo"), QStringLiteral("reflasher"));
  const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString configDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  s.userName = file.value(QStringLiteral("ssh/user"), s.userName).toString();
  s.password = file.value(QStringLiteral("ssh/password"), s.password).toString();
  s.timeoutS = file.value(QStringLiteral("ssh/timeout_s"), s.timeoutS).toInt();
  s.knownHostsPath = file.value(QStringLiteral("ssh/known_hosts"), dataDir + QStringLiteral("/known_hosts")).toString();
  s.wfKeyPath = file.value(QStringLiteral("wf/key_file"), configDir + QStringLiteral("/wf_key")).toString();

  // A variable that is set but empty still counts: it replaces the value with an empty string.
  auto env = [](const char* name, QString& value) {
    if (qEnvironmentVariableIsSet(name)) value = qEnvironmentVariable(name);
  };
  env("REFLASHER_SSH_USER", s.userName);
  env("REFLASHER_SSH_PASSWORD", s.password);
  env("REFLASHER_KNOWN_HOSTS", s.knownHostsPath);
  env("REFLASHER_WF_KEY", s.wfKeyPath);
  if (qEnvironmentVariableIsSet("REFLASHER_SSH_TIMEOUT_S"))
    s.timeoutS = qEnvironmentVariableIntValue("REFLASHER_SSH_TIMEOUT_S");
  // Text that is no number reads as 0, so 45 in the file and "abc" in the environment give 30, not
  // 45.
  if (s.timeoutS <= 0) s.timeoutS = 30;
  return s;
}

Settings& current() {
  static Settings s = load();
  return s;
}

}  // namespace

const Settings& settings() { return current(); }
// Assigns into the same object, so references already handed out stay valid and show the new
// values.
void reloadSettings() { current() = load(); }

}  // namespace reflasher
