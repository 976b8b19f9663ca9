/*
 * Plays a stream as a blocking RTSP client over one loopback TCP connection, on which replies and
 * interleaved media share the socket. Whatever is read is appended to one buffer, and replies and
 * frames are cut from its front, so bytes that arrive behind a reply stay there for the next
 * reader. Play has to succeed before Next can deliver packets; Describe stops after the first
 * request. Each wait for incoming data is bounded by a deadline.
 */
#include "libs/streamserver/testing/rtsp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace streamserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The value of header `name` in a reply's header block; empty when missing.
std::string Header(const std::string& headers, const std::string& name) {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(pos, end - pos);
    // The line must be longer than the name so that the colon test stays in range; the colon keeps
    // "Session" from matching "Session-Id: 1".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end + 2;
  }
  return {};
}

}  // namespace

RtspProbe::~RtspProbe() {
  if (fd_ >= 0) close(fd_);
}

bool RtspProbe::Connect(int port, int receiveBufferBytes, std::string* error) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = "socket failed";
    return false;
  }
  // Set before connect, because TCP agrees on window scaling during the handshake.
  if (receiveBufferBytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = std::string("connect failed: ") + strerror(errno);
    return false;
  }
  return true;
}

// One poll and one read: true means that some bytes came, not a whole message, so callers loop.
// Timeout, error and a closed connection all give false.
bool RtspProbe::Fill(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

// `extra` holds complete header lines, each with its own CRLF, since the next header is appended
// directly behind it.
bool RtspProbe::Request(const std::string& method, const std::string& url, const std::string& extra, Reply* reply,
                        Clock::time_point deadline) {
  std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + extra;
  if (!session_.empty()) request += "Session: " + session_ + "\r\n";
  request += "User-Agent: rtsp-probe\r\n\r\n";
  if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  // Keeps the CRLF of the last header line; the erase also takes the blank line, so the body
  // starts the buffer.
  reply->headers = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  reply->status = -1;
  sscanf(reply->headers.c_str(), "RTSP/1.0 %d", &reply->status);
  const std::string length = Header(reply->headers, "Content-Length");
  const size_t bodySize = length.empty() ? 0 : std::stoul(length);
  // The whole body is taken out even if the caller ignores it; a remainder would be read as the
  // start of the next reply.
  while (in_.size() < bodySize) {
    if (!Fill(deadline)) return false;
  }
  reply->body = in_.substr(0, bodySize);
  in_.erase(0, bodySize);
  return true;
}

// Returns the RTSP status, or -1 when connecting fails or no complete reply arrives in time.
int RtspProbe::Describe(int port, const std::string& path, std::chrono::milliseconds timeout) {
  std::string error;
  if (!Connect(port, 0, &error)) return -1;
  Reply reply;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
  if (!Request("DESCRIBE", url, "Accept: application/sdp\r\n", &reply, Clock::now() + timeout)) return -1;
  sdp_ = reply.body;
  return reply.status;
}

bool RtspProbe::Play(int port, const std::string& path, std::chrono::milliseconds timeout, std::string* error,
                     int receiveBufferBytes) {
  const auto deadline = Clock::now() + timeout;
  if (!Connect(port, receiveBufferBytes, error)) return false;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
  Reply reply;
  if (!Request("DESCRIBE", url, "Accept: application/sdp\r\n", &reply, deadline) || reply.status != 200) {
    *error = "DESCRIBE answered " + std::to_string(reply.status);
    return false;
  }
  sdp_ = reply.body;
  std::string base = Header(reply.headers, "Content-Base");
  if (base.empty()) base = url + "/";
  std::string control;
  const size_t media = sdp_.find("m=video");
  // Starts at the video section, so a session-level control line ahead of it is not picked up.
  const size_t at = sdp_.find("a=control:", media == std::string::npos ? 0 : media);
  // 10 is the length of "a=control:". With the match at 200 and the line ending at 218, 8
  // characters remain, such as "stream=0".
  if (at != std::string::npos) control = sdp_.substr(at + 10, sdp_.find_first_of("\r\n", at) - at - 10);
  const std::string setupUrl = control.rfind("rtsp://", 0) == 0 ? control : base + control;
  if (!Request("SETUP", setupUrl, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", &reply, deadline) ||
      reply.status != 200) {
    *error = "SETUP answered " + std::to_string(reply.status);
    return false;
  }
  session_ = Header(reply.headers, "Session");
  // "ABC;timeout=60" becomes "ABC": Request sends the bare id back from here on.
  session_ = session_.substr(0, session_.find(';'));
  if (!Request("PLAY", base, "Range: npt=0.000-\r\n", &reply, deadline) || reply.status != 200) {
    *error = "PLAY answered " + std::to_string(reply.status);
    return false;
  }
  return true;
}

bool RtspProbe::Next(RtpPacket* packet, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (in_.size() < 4) {
      if (!Fill(deadline)) return false;
    }
    if (in_[0] != '$') return false;  // the server only sends media once playing
    // The length is big-endian: 0x05 0xDC gives 1500. The casts stop a signed char from extending
    // its sign into the upper bits.
    const size_t size = static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]);
    while (in_.size() < 4 + size) {
      if (!Fill(deadline)) return false;
    }
    const int channel = static_cast<uint8_t>(in_[1]);
    const std::string frame = in_.substr(4, size);
    in_.erase(0, 4 + size);
    if (channel != 0 || size < 12) continue;  // RTCP
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    // The low four bits count 4-byte CSRC entries: 0x82 gives 12 + 4 * 2 = 20 bytes of header.
    const size_t header = 12 + 4 * (b[0] & 0x0F);
    if (header > size) continue;
    packet->payloadType = b[1] & 0x7F;
    packet->marker = (b[1] & 0x80) != 0;
    packet->sequence = static_cast<uint16_t>(b[2] << 8 | b[3]);
    packet->timestamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
    packet->payload.assign(b + header, b + size);
    packet->received = Clock::now();
    return true;
  }
}

// Lists the NAL unit types an RTP payload carries. A fragmented unit counts once, at its first
// fragment; later fragments give an empty list.
std::vector<int> RtspProbe::NalTypes(const std::vector<uint8_t>& p, videopacket::Codec codec) {
  std::vector<int> types;
  const bool h264 = codec == videopacket::Codec::kH264;
  const size_t header = h264 ? 1 : 2;
  if (p.size() < header) return types;
  const int type = videopacket::NalType(p, codec);
  const int aggregate = h264 ? 24 : 48;
  const int fragment = h264 ? 28 : 49;
  if (type == aggregate) {
    // Each unit follows its 16-bit size; a zero or overlong size ends the walk and keeps the types
    // found so far.
    for (size_t pos = header; pos + 2 <= p.size();) {
      const size_t size = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
      pos += 2;
      if (size == 0 || pos + size > p.size()) break;
      types.push_back(videopacket::NalType(std::span<const uint8_t>(p).subspan(pos, size), codec));
      pos += size;
    }
  } else if (type == fragment) {
    // The top bit marks the first fragment and the low bits hold the original type: for H.264,
    // 0x85 gives 5.
    if (p.size() > header && (p[header] & 0x80)) types.push_back(h264 ? p[header] & 0x1F : p[header] & 0x3F);
  } else {
    types.push_back(type);
  }
  return types;
}

}  // namespace streamserver::testing
