#include "visiond/flow/node/nal_scanner.h"

#include <algorithm>
#include <cstring>

#include "common/annexb.h"

namespace node {
namespace {

using common::kStartCodeBytes;
// Bytes at the end that may be the first part of a start code still arriving.
constexpr size_t kStartCodeTail = kStartCodeBytes - 1;

}  // namespace

size_t NalScanner::Feed(std::span<const uint8_t> bytes) {
  if (begin_ > 0 && area_.size() - end_ < bytes.size()) {
    std::memmove(area_.data(), area_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    searchFrom_ = searchFrom_ > begin_ ? searchFrom_ - begin_ : 0;
    begin_ = 0;
  }
  const size_t n = std::min(bytes.size(), area_.size() - end_);
  if (n > 0) std::memcpy(area_.data() + end_, bytes.data(), n);
  end_ += n;
  return n;
}

size_t NalScanner::FindStartCode(size_t from) const {
  const size_t at = common::FindStartCode(std::span<const uint8_t>(area_.data(), end_), from);
  return at == end_ ? npos : at;
}

std::optional<std::span<const uint8_t>> NalScanner::Next() {
  for (;;) {
    if (!inUnit_) {
      const size_t s = FindStartCode(begin_);
      if (s == npos) {
        if (end_ - begin_ > kStartCodeTail) begin_ = end_ - kStartCodeTail;  // nothing before a code is kept
        return std::nullopt;
      }
      begin_ = s;
      inUnit_ = true;
      searchFrom_ = s + kStartCodeBytes;
    }
    const size_t e = FindStartCode(searchFrom_);
    if (e == npos) {
      if (end_ - begin_ == area_.size()) {  // the unit fills the area and goes on: drop it
        ++oversized_;
        inUnit_ = false;
        begin_ = end_ - kStartCodeTail;
        return std::nullopt;
      }
      if (end_ > kStartCodeTail) searchFrom_ = std::max(searchFrom_, end_ - kStartCodeTail);
      return std::nullopt;
    }
    const size_t s = begin_;
    begin_ = e;
    inUnit_ = false;
    if (e - s >= kNalMinUnitBytes) return std::span<const uint8_t>(area_.data() + s, e - s);
  }
}

}  // namespace node
