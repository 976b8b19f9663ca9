// The wf frame: the encrypted LAN frame between the payload, Wrenfield and reflasher, and the
// clear inner frame it carries (also sent alone, unencrypted, on the multiplexed serial link).
// Pure: bytes in, frames out and back; no sockets, clocks or globals.
//
// wf frame (one UDP datagram or one TCP read):
//   offset  size  field
//   0       4     sync 5B A4 F1 1A, in the clear
//   4       2     uint16 LE total length = 6 + E
//   6       E     the inner frame, zero-filled to a multiple of 16, AES-128-CBC encrypted;
//                 E = (n + 12 + 15) / 16 * 16; chaining restarts at the IV for every frame
//
// wf inner frame (n + 12 bytes):
//   offset  size  field
//   0       2     sync AF E5
//   2       2     uint16 LE n, payload length
//   4       2     zero
//   6       2     uint16 LE sequence number
//   8       1     message type (a receiver reads 8-9 as one uint16: nonzero byte 9 = unknown type)
//   9       1     zero
//   10      n     payload P0 .. P(n-1)
//   10+n    2     CRC-16/XMODEM of bytes 2 .. 9+n, most significant byte first
//
// Receive checks: at least 22 bytes (clear header and one block) before decryption; n + 10 <=
// 2048; the inner frame lies wholly inside the bytes received and decrypted; the CRC over bytes
// 2 .. 11+n (CRC included) is 0. The sync bytes are checked only when the caller asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace wf {

constexpr std::array<uint8_t, 4> frame_sync = {0x5B, 0xA4, 0xF1, 0x1A};
constexpr std::array<uint8_t, 2> inner_sync = {0xAF, 0xE5};

constexpr size_t frame_header_size = 6;                                    // sync and total length, in the clear
constexpr size_t inner_header_size = 10;                                   // sync, n, zeros, sequence, type
constexpr size_t inner_overhead = 12;                                      // header and CRC
constexpr size_t block_size = 16;                                          // AES block
constexpr size_t max_checked_size = 2048;                                  // a receiver takes n + 10 up to this
constexpr size_t max_payload_size = max_checked_size - inner_header_size;  // 2038
constexpr size_t min_frame_size = frame_header_size + block_size;          // 22

// Inner frame size for payload length n.
constexpr size_t inner_size(size_t n) { return n + inner_overhead; }
// E: the encrypted part for payload length n.
constexpr size_t cipher_size(size_t n) { return (n + inner_overhead + block_size - 1) / block_size * block_size; }
// The whole wf frame for payload length n.
constexpr size_t frame_size(size_t n) { return frame_header_size + cipher_size(n); }
constexpr size_t max_frame_size = frame_size(max_payload_size);  // 2070

static_assert(cipher_size(38) == 64 && frame_size(38) == 70);
static_assert(cipher_size(68) == 80 && frame_size(68) == 86);
static_assert(max_frame_size == 2070);

// The wf key and initialisation vector, 16 bytes each (wf_keys.h reads them).
struct keys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> iv{};
};

enum class direction { encrypt, decrypt };

// One keyed AES-128-CBC context: the key schedule is made once, and every apply() restarts the
// chaining at the IV, so no state survives from one frame to the next. One per user and
// direction; used from one thread.
class cipher {
 public:
  cipher(const keys& k, direction d);
  ~cipher();
  cipher(const cipher&) = delete;
  cipher& operator=(const cipher&) = delete;

  // False when the context could not be made; apply() then fails.
  bool ok() const { return ctx_ != nullptr; }
  // Transforms whole blocks in place from the IV. False when the size is not a multiple of 16
  // or the cipher fails (the bytes are then unspecified).
  bool apply(std::span<uint8_t> blocks);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  std::array<uint8_t, 16> iv_{};
  direction dir_;
};

// Why a received frame was dropped. Drops are normal inputs: count them, answer nothing.
enum class verdict : uint8_t {
  ok,
  too_short,  // under 22 bytes, or the inner frame does not lie inside what was received
  bad_sync,   // only when the caller asks for the sync bytes
  too_long,   // n + 10 above 2048
  bad_crc,
  cipher_failed,
};
constexpr size_t verdict_count = 6;

// "ok", "too short", "bad sync", "too long", "bad CRC", "cipher failed".
const char* verdict_text(verdict v);

// A checked inner frame; the spans point into the caller's buffer.
struct inner_view {
  uint16_t n = 0;
  uint16_t sequence = 0;
  uint16_t type = 0;  // bytes 8-9: a nonzero byte 9 gives a type no message has
  std::span<const uint8_t> payload;
  std::span<const uint8_t> bytes;  // the whole inner frame, n + 12 bytes
};

// Writes an inner frame (sync, n, zeros, sequence, type, payload, CRC) at the start of `out`.
// Returns its size n + 12, or 0 when it does not fit or n exceeds max_payload_size.
size_t build_inner(std::span<uint8_t> out, uint16_t sequence, uint8_t type, std::span<const uint8_t> payload);

// Checks clear inner-frame bytes (the serial twin, or a decrypted wf frame): length, bounds and
// CRC. The sync bytes are not examined.
verdict parse_inner(std::span<const uint8_t> bytes, inner_view& out);

// Builds a whole wf frame at the start of `out`: inner frame, zero fill, encryption from the
// IV, then sync and total length. Returns its size frame_size(n), or 0 when it does not fit,
// n exceeds max_payload_size or the cipher fails.
size_t seal_frame(cipher& enc, std::span<uint8_t> out, uint16_t sequence, uint8_t type,
                  std::span<const uint8_t> payload);

// Checks one received wf frame: decrypts from byte 6 into `work` the whole blocks received (as
// many as `work` holds; 2064 bytes take any frame a receiver accepts), then checks the inner
// frame there. The length field is not read; the sync bytes only with `require_sync`.
// `out` points into `work`.
verdict open_frame(cipher& dec, std::span<const uint8_t> received, std::span<uint8_t> work, inner_view& out,
                   bool require_sync = false);

}  // namespace wf
