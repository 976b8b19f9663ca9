/*
 * Turns what a search learns about a payload, its model code and datagram sender, into display
 * text, without keeping state.
 */
#include "reflasher/discovery.h"

#include <array>

namespace reflasher {
namespace {

struct ModelEntry {
  char code;
  const char* name;
};
constexpr std::array<ModelEntry, 9> kModels = {{
    {'1', "kestrum"},
    {'2', "kestlin"},
    {'3', "dorvale"},
    {'4', "dorlin"},
    {'C', "pellam"},
    {'H', "pellor"},
    {'O', "dorlinv"},
    {'P', "sarnoth"},
    {'Q', "sarnick"},
}};

}  // namespace

QString modelName(char code) {
  for (const ModelEntry& m : kModels)
    if (m.code == code) return QString::fromLatin1(m.name);
  return QStringLiteral("unknow");
}

QString senderText(const QHostAddress& sender) {
  const QString text = sender.toString();
  return text.mid(text.lastIndexOf(QLatin1Char(':')) + 1);
}

}  // namespace reflasher
