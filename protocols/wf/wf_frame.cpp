/*
 * Seals and opens encrypted frames: a clear header with sync and total length, then an AES-128-CBC
 * body holding an inner frame with its own length, sequence, type, payload and checksum.
 * seal_frame builds the inner frame directly in the output, encrypts it in place and writes the
 * header last. open_frame copies the body into a work buffer, decrypts it there and lets
 * parse_inner judge it. Every apply call restarts from the same vector, so no frame depends on the
 * one before it.
 */
#include "protocols/wf/wf_frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/byte_cursor.h"
#include "common/crc16.h"

namespace wf {

namespace {
// Texts are picked by enum value, so they must keep the enumerators' order; a count raised without
// a new text would leave a null entry.
constexpr std::array<const char*, verdict_count> verdict_texts = {"ok",       "too short", "bad sync",
                                                                  "too long", "bad CRC",   "cipher failed"};
static_assert(size_t(verdict::cipher_failed) + 1 == verdict_count);
}  // namespace

const char* verdict_text(verdict v) {
  const size_t i = static_cast<size_t>(v);
  return i < verdict_texts.size() ? verdict_texts[i] : "unknown";
}

cipher::cipher(const keys& k, direction d) : iv_(k.iv), dir_(d) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  // Keyed once; apply() only restarts the chaining. Zero fill is the only padding.
  int rc = d == direction::encrypt ? EVP_EncryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, k.key.data(), iv_.data())
                                   : EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, k.key.data(), iv_.data());
  // OpenSSL pads by default, which would hold back the last block when decrypting. A failed setup
  // leaves ctx_ null, and apply() then returns false.
  if (rc != 1 || EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

cipher::~cipher() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place. One call must carry the whole message, because a second call starts the chaining
// afresh. The upper size limit is there because OpenSSL takes the length as an int.
bool cipher::apply(std::span<uint8_t> blocks) {
  if (!ctx_ || blocks.size() % block_size != 0 || blocks.size() > size_t(std::numeric_limits<int>::max())) return false;
  const bool enc = dir_ == direction::encrypt;
  // A null cipher and key keep the key schedule; only the vector is set again.
  if ((enc ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_.data())
           : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_.data())) != 1)
    return false;
  if (blocks.empty()) return true;
  int out_len = 0;
  const int in_len = static_cast<int>(blocks.size());
  if ((enc ? EVP_EncryptUpdate(ctx_, blocks.data(), &out_len, blocks.data(), in_len)
           : EVP_DecryptUpdate(ctx_, blocks.data(), &out_len, blocks.data(), in_len)) != 1)
    return false;
  // Without padding a whole number of blocks comes out of the update; final adds nothing.
  return out_len == in_len;
}

size_t build_inner(std::span<uint8_t> out, uint16_t sequence, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > max_payload_size) return 0;
  common::ByteWriter w(out);
  w.Bytes(inner_sync);
  w.U16Le(static_cast<uint16_t>(payload.size()));
  w.U16Le(0);
  w.U16Le(sequence);
  w.U8(type);
  // parse_inner reads the type and this zero as one little-endian 16-bit number, so type 5 comes
  // back as 5.
  w.U8(0);
  if (!payload.empty()) w.Bytes(payload);  // an empty span may carry no pointer for memcpy
  if (!w.ok()) return 0;
  // The inner sync is left out here and in parse_inner; both must cover the same bytes. High byte
  // first is what makes the receiver's CRC over the whole come to 0.
  const uint16_t crc = common::Crc16Xmodem(w.written().subspan(inner_sync.size()));
  w.U16Be(crc);
  return w.ok() ? w.pos() : 0;
}

// out is filled only when the verdict is ok, and it points into bytes, which must outlive it.
verdict parse_inner(std::span<const uint8_t> bytes, inner_view& out) {
  common::ByteReader r(bytes);
  r.Skip(inner_sync.size());
  const uint16_t n = r.U16Le();
  r.Skip(2);
  const uint16_t sequence = r.U16Le();
  const uint16_t type = r.U16Le();
  if (!r.ok()) return verdict::too_short;
  if (size_t(n) + inner_header_size > max_checked_size) return verdict::too_long;
  // The frame must lie inside what arrived: n is never trusted past the bytes received.
  if (inner_size(n) > bytes.size()) return verdict::too_short;
  // Cutting to the exact size keeps the zero fill after the frame out of the checksum.
  const auto whole = bytes.first(inner_size(n));
  if (common::Crc16Xmodem(whole.subspan(inner_sync.size())) != 0) return verdict::bad_crc;
  out.n = n;
  out.sequence = sequence;
  out.type = type;
  out.payload = whole.subspan(inner_header_size, n);
  out.bytes = whole;
  return verdict::ok;
}

size_t seal_frame(cipher& enc, std::span<uint8_t> out, uint16_t sequence, uint8_t type,
                  std::span<const uint8_t> payload) {
  if (payload.size() > max_payload_size) return 0;
  const size_t e = cipher_size(payload.size());
  const size_t total = frame_header_size + e;
  if (out.size() < total) return 0;
  auto body = out.subspan(frame_header_size, e);
  const size_t inner = build_inner(body, sequence, type, payload);
  if (inner == 0) return 0;
  // The fill must come before encryption: it clears whatever the buffer held between the inner
  // frame and the end of the last block.
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(inner), body.end(), uint8_t{0});
  if (!enc.apply(body)) return 0;
  common::ByteWriter w(out.first(frame_header_size));
  w.Bytes(frame_sync);
  w.U16Le(static_cast<uint16_t>(total));
  return w.ok() ? total : 0;
}

verdict open_frame(cipher& dec, std::span<const uint8_t> received, std::span<uint8_t> work, inner_view& out,
                   bool require_sync) {
  if (received.size() < min_frame_size) return verdict::too_short;
  if (require_sync && !std::equal(frame_sync.begin(), frame_sync.end(), received.begin())) return verdict::bad_sync;
  // Whole blocks only, and no more than the work buffer holds.
  size_t d = std::min(received.size() - frame_header_size, work.size());
  d -= d % block_size;
  if (d == 0) return verdict::too_short;
  auto plain = work.first(d);
  // Decrypting a copy leaves received unchanged; out refers to work, so it holds only until work
  // is reused.
  std::memcpy(plain.data(), received.data() + frame_header_size, d);
  if (!dec.apply(plain)) return verdict::cipher_failed;
  return parse_inner(plain, out);
}

}  // namespace wf
