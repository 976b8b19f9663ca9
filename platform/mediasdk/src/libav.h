// What the encoder and the decoder share of libavcodec: its log kept to errors, and its error
// texts.
#pragma once

#include <string>

namespace mediasdk {

void QuietLibav();  // once per process; thread-safe
std::string AvError(int code);

}  // namespace mediasdk
