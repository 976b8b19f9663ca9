// A bare RTSP client for tests and benchmarks: plays a stream over RTP interleaved in the TCP
// connection and hands out the RTP packets as they arrive, or plays it and never reads again
// (a stalled client). It speaks just enough RTSP for one video stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/videopacket/annexb.h"

namespace streamserver::testing {

struct RtpPacket {
  int payloadType = 0;
  bool marker = false;  // last packet of an access unit
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point received;
};

class RtspProbe {
 public:
  RtspProbe() = default;
  ~RtspProbe();
  RtspProbe(const RtspProbe&) = delete;
  RtspProbe& operator=(const RtspProbe&) = delete;

  // Sends DESCRIBE and answers the status code (-1 when no answer came within `timeout`).
  int Describe(int port, const std::string& path, std::chrono::milliseconds timeout);

  // DESCRIBE, SETUP (interleaved channels 0-1) and PLAY on 127.0.0.1:`port`. With
  // `receiveBufferBytes` > 0 the socket's receive buffer is made that small first.
  bool Play(int port, const std::string& path, std::chrono::milliseconds timeout, std::string* error,
            int receiveBufferBytes = 0);
  const std::string& sdp() const { return sdp_; }

  // The next RTP packet of the video channel; false on time-out or when the server closed.
  bool Next(RtpPacket* packet, std::chrono::milliseconds timeout);

  // The NAL unit types in one RTP payload (aggregates and fragment starts unpacked; a fragment's
  // later parts give none).
  static std::vector<int> NalTypes(const std::vector<uint8_t>& payload, videopacket::Codec codec);

 private:
  struct Reply {
    int status = -1;
    std::string headers;
    std::string body;
  };
  bool Connect(int port, int receiveBufferBytes, std::string* error);
  bool Request(const std::string& method, const std::string& url, const std::string& extra, Reply* reply,
               std::chrono::steady_clock::time_point deadline);
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int cseq_ = 0;
  std::string in_;
  std::string sdp_;
  std::string session_;
};

}  // namespace streamserver::testing
