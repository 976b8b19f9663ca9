// Bounds-checked reading and writing of wire layouts, for every byte protocol of the payload.
//
// A reader walks a byte span; every read past the end yields zero, reads nothing and marks the
// cursor failed, so a parser reads all fields of a message and checks ok() once at the end
// instead of checking each offset. A writer fills a caller-owned buffer with the same rule.
// Neither allocates; both are plain values used from one thread.
//
//   common::ByteReader r(frame);
//   uint8_t id = r.U8();
//   int16_t pitch = r.I16Le();
//   float lat = r.F32Le();
//   if (!r.ok()) return Dropped::kShort;
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace common {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  ByteReader(const void* data, size_t size) : bytes_(static_cast<const uint8_t*>(data), size) {}

  // False once any read or skip went past the end.
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t size() const { return bytes_.size(); }
  size_t remaining() const { return bytes_.size() - pos_; }

  uint8_t U8() { return static_cast<uint8_t>(Take<1>(false)); }
  int8_t I8() { return static_cast<int8_t>(U8()); }
  uint16_t U16Le() { return static_cast<uint16_t>(Take<2>(false)); }
  uint16_t U16Be() { return static_cast<uint16_t>(Take<2>(true)); }
  int16_t I16Le() { return static_cast<int16_t>(U16Le()); }
  int16_t I16Be() { return static_cast<int16_t>(U16Be()); }
  uint32_t U32Le() { return static_cast<uint32_t>(Take<4>(false)); }
  uint32_t U32Be() { return static_cast<uint32_t>(Take<4>(true)); }
  int32_t I32Le() { return static_cast<int32_t>(U32Le()); }
  int32_t I32Be() { return static_cast<int32_t>(U32Be()); }
  uint64_t U64Le() { return Take<8>(false); }
  uint64_t U64Be() { return Take<8>(true); }
  int64_t I64Le() { return static_cast<int64_t>(U64Le()); }
  float F32Le() { return std::bit_cast<float>(U32Le()); }
  float F32Be() { return std::bit_cast<float>(U32Be()); }
  double F64Le() { return std::bit_cast<double>(U64Le()); }

  // Copies `out.size()` bytes; on a short input `out` is zero-filled and the cursor fails.
  void Bytes(std::span<uint8_t> out) {
    if (!Want(out.size())) {
      std::memset(out.data(), 0, out.size());
      return;
    }
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
  }
  // A view of the next `n` bytes (empty and failed when fewer remain).
  std::span<const uint8_t> View(size_t n) {
    if (!Want(n)) return {};
    auto v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  void Skip(size_t n) {
    if (Want(n)) pos_ += n;
  }
  // Moves to an absolute offset; past the end fails.
  void Seek(size_t offset) {
    if (offset > bytes_.size()) {
      ok_ = false;
      pos_ = bytes_.size();
      return;
    }
    pos_ = offset;
  }

 private:
  bool Want(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  template <size_t N>
  uint64_t Take(bool bigEndian) {
    if (!Want(N)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) {
      uint64_t b = bytes_[pos_ + i];
      v |= bigEndian ? b << (8 * (N - 1 - i)) : b << (8 * i);
    }
    pos_ += N;
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}
  ByteWriter(void* data, size_t size) : out_(static_cast<uint8_t*>(data), size) {}

  // False once any write went past the end of the buffer (that write wrote nothing).
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return out_.size() - pos_; }
  // What has been written so far.
  std::span<const uint8_t> written() const { return out_.first(pos_); }

  void U8(uint8_t v) { Put<1>(v, false); }
  void I8(int8_t v) { U8(static_cast<uint8_t>(v)); }
  void U16Le(uint16_t v) { Put<2>(v, false); }
  void U16Be(uint16_t v) { Put<2>(v, true); }
  void I16Le(int16_t v) { U16Le(static_cast<uint16_t>(v)); }
  void I16Be(int16_t v) { U16Be(static_cast<uint16_t>(v)); }
  void U32Le(uint32_t v) { Put<4>(v, false); }
  void U32Be(uint32_t v) { Put<4>(v, true); }
  void I32Le(int32_t v) { U32Le(static_cast<uint32_t>(v)); }
  void I32Be(int32_t v) { U32Be(static_cast<uint32_t>(v)); }
  void U64Le(uint64_t v) { Put<8>(v, false); }
  void I64Le(int64_t v) { U64Le(static_cast<uint64_t>(v)); }
  void F32Le(float v) { U32Le(std::bit_cast<uint32_t>(v)); }
  void F32Be(float v) { U32Be(std::bit_cast<uint32_t>(v)); }
  void F64Le(double v) { U64Le(std::bit_cast<uint64_t>(v)); }

  void Bytes(std::span<const uint8_t> in) {
    if (!Want(in.size())) return;
    // An empty span may have no storage, and memcpy is not for null pointers even of 0 bytes.
    if (!in.empty()) std::memcpy(out_.data() + pos_, in.data(), in.size());
    pos_ += in.size();
  }
  void Fill(uint8_t value, size_t n) {
    if (!Want(n)) return;
    std::memset(out_.data() + pos_, value, n);
    pos_ += n;
  }
  // Overwrites already written bytes at `offset` (a length or checksum known only at the end).
  void PatchU16Be(size_t offset, uint16_t v) { Patch(offset, {uint8_t(v >> 8), uint8_t(v)}); }
  void PatchU16Le(size_t offset, uint16_t v) { Patch(offset, {uint8_t(v), uint8_t(v >> 8)}); }
  void PatchU8(size_t offset, uint8_t v) { Patch(offset, {v}); }

 private:
  bool Want(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  template <size_t N>
  void Put(uint64_t v, bool bigEndian) {
    if (!Want(N)) return;
    for (size_t i = 0; i < N; ++i)
      out_[pos_ + i] = static_cast<uint8_t>(bigEndian ? v >> (8 * (N - 1 - i)) : v >> (8 * i));
    pos_ += N;
  }
  void Patch(size_t offset, std::initializer_list<uint8_t> b) {
    if (offset + b.size() > pos_) {
      ok_ = false;
      return;
    }
    std::memcpy(out_.data() + offset, b.begin(), b.size());
  }

  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// 8-bit sum of the bytes (the tracker frames' check byte).
inline uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t s = 0;
  for (uint8_t b : bytes) s = static_cast<uint8_t>(s + b);
  return s;
}

// Two's complement of the 8-bit sum: the sum of the bytes and this check is 0.
inline uint8_t NegSum8(std::span<const uint8_t> bytes) { return static_cast<uint8_t>(-Sum8(bytes)); }

}  // namespace common
