/*
 * Builds one Settings object from the environment at first use and hands out references to it.
 * ReloadSettings assigns into that same object, so references taken earlier stay valid and see the
 * new values.
 */
#include "common/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace common {
namespace {

// A variable set to an empty string counts as unset.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// A whole number in [lo, hi]; `fallback` for anything else.
int EnvInt(const char* name, int lo, int hi, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // "12x" stops at the x and gives the fallback; so does 1001 where hi is 1000.
  return *end == '\0' && n >= lo && n <= hi ? static_cast<int>(n) : fallback;
}

Settings Read() {
  Settings s;
  s.root = Env("PAYLOAD_ROOT", "");
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  // The loop above keeps a lone slash; left in, it would make "//dev/ttyS3" of "/dev/ttyS3".
  if (s.root == "/") s.root.clear();
  s.virtualClock = Env("PAYLOAD_CLOCK", "system") == "virtual";
  s.netApplyLog = Env("PAYLOAD_NET_APPLY", "exec") == "log";
  s.apiAddr = Env("VISIOND_API_ADDR", ":80");
  s.visiondUrl = Env("MOUNTD_VISIOND_URL", "localhost/");
  s.visiondName = Env("MOUNTD_VISIOND_PROCESS", "visiond");
  s.standInPace = EnvInt("PAYLOAD_STANDIN_PACE", 1, 1000, 1);
  return s;
}

std::once_flag g_once;
std::unique_ptr<Settings> g_settings;

}  // namespace

const Settings& GetSettings() {
  std::call_once(g_once, [] { g_settings = std::make_unique<Settings>(Read()); });
  return *g_settings;
}

void ReloadSettings() {
  // Makes sure the object exists before it is assigned to.
  GetSettings();
  *g_settings = Read();
}

std::string DevicePath(std::string_view path) {
  const Settings& s = GetSettings();
  if (s.root.empty() || path.empty() || path.front() != '/') return std::string(path);
  return s.root + std::string(path);
}

}  // namespace common
