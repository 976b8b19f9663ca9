/*
 * Pulls tensor descriptions straight out of the serialised model by nested walks over protobuf
 * fields. Fields is a cursor over one message; Walk drives it and hands fields to a callback,
 * which starts another Walk on a payload it wants to enter, so control descends from model to
 * graph, value info, type and shape. A false from an inner callback passes up through the outer
 * walks and ends the read. Payloads point into the caller's buffer, and names are copied out of
 * it.
 */
#include "onnx_info.h"

#include <set>

namespace mediasdk {
namespace {

// Field numbers of the messages read (onnx.proto).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeElem = 1, kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;

constexpr uint32_t kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;
// A 64-bit value in groups of seven bits takes ten bytes: nine carry 63 bits and the tenth the
// last one.
constexpr int kMaxVarintBytes = 10;

// One protobuf message's fields in turn; a malformed message ends the walk with ok false.
class Fields {
 public:
  Fields(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  // The next field: its number, wire type and, for kBytes, its payload; for kVarint its value.
  bool Next(uint32_t* field, uint32_t* wire, const uint8_t** payload, size_t* len, uint64_t* value) {
    // Stopping exactly at end_ leaves ok_ true, which tells Walk a finished message from a broken
    // one. Outputs that a wire type does not fill keep their values from an earlier field, so
    // callbacks test wire before using payload or value.
    if (p_ == end_ || !ok_) return false;
    // The key packs both numbers: 0x3A is 58, giving field 58 >> 3 = 7 and wire type 58 & 7 = 2,
    // the graph as a byte payload.
    uint64_t key = 0;
    if (!Varint(&key)) return Fail();
    *field = static_cast<uint32_t>(key >> 3);
    *wire = static_cast<uint32_t>(key & 7);
    switch (*wire) {
      case kVarint:
        return Varint(value) || Fail();
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kBytes: {
        uint64_t n = 0;
        // The length is compared with the bytes left before p_ moves, so an oversized one cannot
        // carry the cursor beyond end_.
        if (!Varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return Fail();
        *payload = p_;
        *len = static_cast<size_t>(n);
        p_ += n;
        return true;
      }
      default:
        return Fail();
    }
  }
  bool ok() const { return ok_; }

 private:
  // Seven-bit groups arrive lowest first, the top bit marking that more follow: 0x80 0x05 gives 0
  // + (5 << 7) = 640.
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int i = 0; i < kMaxVarintBytes && p_ < end_; ++i) {
      const uint8_t b = *p_++;
      *v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return Fail();
    p_ += n;
    return true;
  }
  bool Fail() {
    ok_ = false;
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Walks the fields of a message, calling on(field, wire, payload, len, value); false when the
// message is malformed.
template <class F>
bool Walk(const uint8_t* p, size_t n, F&& on) {
  Fields f(p, n);
  uint32_t field = 0, wire = 0;
  const uint8_t* payload = nullptr;
  size_t len = 0;
  uint64_t value = 0;
  while (f.Next(&field, &wire, &payload, &len, &value)) {
    if (!on(field, wire, payload, len, value)) return false;
  }
  return f.ok();
}

bool ReadShape(const uint8_t* p, size_t n, std::vector<int64_t>* shape) {
  return Walk(p, n, [&](uint32_t field, uint32_t wire, const uint8_t* dp, size_t dn, uint64_t) {
    if (field != kShapeDim || wire != kBytes) return true;
    int64_t dim = -1;
    const bool ok = Walk(dp, dn, [&](uint32_t f, uint32_t w, const uint8_t*, size_t, uint64_t v) {
      if (f == kDimValue && w == kVarint) dim = static_cast<int64_t>(v);
      return true;
    });
    // Appended even when no value was found, so the shape keeps its rank: 1, 3 and a symbolic
    // dimension give {1, 3, -1}.
    shape->push_back(dim);
    return ok;
  });
}

bool ReadValueInfo(const uint8_t* p, size_t n, OnnxTensorInfo* info) {
  return Walk(p, n, [&](uint32_t field, uint32_t wire, const uint8_t* vp, size_t vn, uint64_t) {
    if (wire != kBytes) return true;
    if (field == kValueInfoName) info->name.assign(reinterpret_cast<const char*>(vp), vn);
    if (field != kValueInfoType) return true;
    return Walk(vp, vn, [&](uint32_t f, uint32_t w, const uint8_t* tp, size_t tn, uint64_t) {
      if (f != kTypeTensor || w != kBytes) return true;
      return Walk(tp, tn, [&](uint32_t tf, uint32_t tw, const uint8_t* sp, size_t sn, uint64_t v) {
        if (tf == kTensorTypeElem && tw == kVarint) info->elemType = static_cast<int32_t>(v);
        if (tf == kTensorTypeShape && tw == kBytes) return ReadShape(sp, sn, &info->shape);
        return true;
      });
    });
  });
}

}  // namespace

bool ReadOnnxGraphInfo(const uint8_t* data, size_t size, OnnxGraphInfo* out) {
  *out = {};
  // Names are gathered during the walk and matched against the inputs once it is over, so it does
  // not matter which of the two comes first in the bytes.
  std::set<std::string> initialisers;
  bool sawGraph = false;
  const bool ok = Walk(data, size, [&](uint32_t field, uint32_t wire, const uint8_t* gp, size_t gn, uint64_t) {
    if (field != kModelGraph || wire != kBytes) return true;
    sawGraph = true;
    return Walk(gp, gn, [&](uint32_t f, uint32_t w, const uint8_t* p, size_t n, uint64_t) {
      if (w != kBytes) return true;
      if (f == kGraphInitializer) {
        return Walk(p, n, [&](uint32_t tf, uint32_t tw, const uint8_t* np, size_t nn, uint64_t) {
          if (tf == kTensorName && tw == kBytes) initialisers.emplace(reinterpret_cast<const char*>(np), nn);
          return true;
        });
      }
      if (f != kGraphInput && f != kGraphOutput) return true;
      OnnxTensorInfo info;
      if (!ReadValueInfo(p, n, &info)) return false;
      (f == kGraphInput ? out->inputs : out->outputs).push_back(std::move(info));
      return true;
    });
  });
  // Empty data walks without error but holds no graph, so sawGraph is what rejects it. On failure
  // *out may keep entries read so far, still unfiltered.
  if (!ok || !sawGraph) return false;
  std::erase_if(out->inputs, [&](const OnnxTensorInfo& t) { return initialisers.count(t.name) != 0; });
  return true;
}

}  // namespace mediasdk
