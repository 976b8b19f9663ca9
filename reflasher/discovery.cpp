#include "reflasher/discovery.h"

#include <QDebug>

#include "mountd/wf/wf_messages.h"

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

bool FrameScanner::feed(uint8_t byte) {
  switch (state_) {
    case 0:
      if (byte == wf::frame_sync[0]) state_ = 1;
      return false;
    case 1:
      state_ = byte == wf::frame_sync[1] ? 2 : byte == wf::frame_sync[0] ? 1 : 0;
      return false;
    case 2:
      state_ = byte == wf::frame_sync[2] ? 3 : byte == wf::frame_sync[0] ? 1 : 0;
      return false;
    case 3:
      if (byte == wf::frame_sync[3]) {
        state_ = 4;
        std::copy(wf::frame_sync.begin(), wf::frame_sync.end(), buffer_.begin());
        count_ = wf::frame_sync.size();
        expected_ = 100;
      } else {
        state_ = byte == wf::frame_sync[0] ? 1 : 0;
      }
      return false;
    default:
      break;
  }
  buffer_[count_++] = byte;
  if (count_ == wf::frame_header_size) {
    expected_ = size_t(buffer_[4]) | size_t(buffer_[5]) << 8;
    qDebug() << "pkt_len" << expected_;
    // A length short of the header and one cipher block could never be reached or checked.
    if (expected_ > kMaxFrameBytes || expected_ < wf::min_frame_size) {
      state_ = 0;
      return false;
    }
  }
  if (count_ == expected_) {
    state_ = 0;
    return true;
  }
  return false;
}

std::optional<char> deviceInfoModelCode(wf::cipher& decrypt, std::span<const uint8_t> frame) {
  std::array<uint8_t, FrameScanner::kBufferBytes> work;
  wf::inner_view view;
  if (wf::open_frame(decrypt, frame, work, view, /*require_sync=*/true) != wf::verdict::ok) return std::nullopt;
  if (view.type != uint16_t(wf::msg_type::device_info)) return std::nullopt;
  const auto info = wf::decode_device_info(view.payload);
  if (!info) return std::nullopt;
  return char(info->model_code);
}

QString senderText(const QHostAddress& sender) {
  const QString text = sender.toString();
  return text.mid(text.lastIndexOf(QLatin1Char(':')) + 1);
}

}  // namespace reflasher
