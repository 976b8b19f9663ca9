/*
 * Writes position, time, lens and gimbal data into the EXIF block of a JPEG and returns the
 * rebuilt picture. SetExif splits the picture into segments, loads the first EXIF block it finds
 * or starts an empty one, replaces its own tags, then adds the standard tags still missing. The
 * block is serialised back into the segment it came from, or into a new first segment. Doubles
 * pass through small helpers that make them unsigned rationals, so signs travel separately in the
 * reference tags. The first error ends the work and is returned in place of a picture.
 */
#include "visiond/ax/ax/exif.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/camera_identity.h"
#include "common/format.h"
#include "visiond/ax/ax/jpeg.h"

namespace ax {
namespace {

constexpr uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
// The EXIF user comment starts with eight bytes naming its character set. The text follows
// directly after them.
constexpr uint8_t kAsciiCharacterCode[] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
constexpr double kFullCircleDeg = 360;
// Denominator of the seconds in a coordinate. One ten-thousandth of an arc second is about 3 mm of
// latitude.
constexpr uint32_t kSecondsScale = 10000;

// What a reader expects of every photo besides our own tags.
constexpr uint8_t kExifVersion[] = {'0', '2', '3', '2'};
constexpr uint8_t kFlashpixVersion[] = {'0', '1', '0', '0'};
constexpr uint8_t kComponentsYCbCr[] = {1, 2, 3, 0};
constexpr uint8_t kGpsVersion[] = {2, 3, 0, 0};
constexpr ExifRational kDotsPerInch = {72, 1};
constexpr uint16_t kResolutionUnitInch = 2;
constexpr uint16_t kYCbCrCentred = 1;
constexpr uint16_t kColorSpaceSRGB = 1;

// The marker alone is not enough, because APP1 also carries other data such as XMP. The size test
// comes first so that memcmp never reads past a short payload.
bool IsExifSegment(const JpegSegment& s) {
  return s.marker == kJpegAPP1 && s.payload.size() >= sizeof kExifHeader &&
         std::memcmp(s.payload.data(), kExifHeader, sizeof kExifHeader) == 0;
}

// libexif objects are reference counted, so these deleters give up one reference and do not free
// outright.
struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
struct ExifMemFree {
  void operator()(ExifMem* m) const { exif_mem_unref(m); }
};

// Builds the block: sets or replaces tags in one IFD at a time.
class Block {
 public:
  // When either allocation fails, data_ stays null. The other methods use data_ without a check,
  // so a caller must test ok() first.
  Block() : mem_(exif_mem_new_default()) {
    if (mem_) data_.reset(exif_data_new_mem(mem_.get()));
    if (!data_) return;
    // Keep what an existing block holds exactly: no tags dropped as unknown, no mandatory
    // tags added, maker notes left alone.
    exif_data_unset_option(data_.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(data_.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(data_.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_set_data_type(data_.get(), EXIF_DATA_TYPE_COMPRESSED);
  }

  bool ok() const { return data_ != nullptr; }
  // Has to run before any Put. Loading takes over the byte order of the existing block, and the
  // Put helpers encode numbers in the order in force when they are called.
  void Load(const std::vector<uint8_t>& payload) {
    exif_data_load_data(data_.get(), payload.data(), static_cast<unsigned>(payload.size()));
  }

  // `tagNumber` is an int: libexif defines the GPS tags as plain numbers, since they overlap others.
  Error Put(ExifIfd ifd, int tagNumber, ExifFormat format, const void* bytes, size_t count) {
    auto tag = static_cast<ExifTag>(tagNumber);
    ExifContent* content = data_->ifd[ifd];
    // libexif refuses a second entry with the same tag in one IFD, so the old one has to go before
    // the new one is added.
    if (ExifEntry* old = exif_content_get_entry(content, tag)) exif_content_remove_entry(content, old);
    size_t size = exif_format_get_size(format) * count;
    ExifEntry* e = exif_entry_new_mem(mem_.get());
    if (!e) return Errorf("exif: no memory for tag 0x%04X", tag);
    // The entry later releases its data through the allocator it was created with, so the data
    // must come from that same allocator.
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem_.get(), static_cast<ExifLong>(size)));
    if (!e->data) {
      exif_entry_unref(e);
      return Errorf("exif: no memory for tag 0x%04X", tag);
    }
    std::memcpy(e->data, bytes, size);
    e->size = static_cast<unsigned>(size);
    e->tag = tag;
    e->format = format;
    e->components = count;
    exif_content_add_entry(content, e);
    // The content took its own reference when the entry was added. Dropping ours leaves the block
    // as the owner.
    exif_entry_unref(e);
    return {};
  }

  Error PutRationals(ExifIfd ifd, int tag, std::span<const ExifRational> values) {
    // A rational takes 8 bytes, a 32-bit numerator followed by a 32-bit denominator.
    std::vector<uint8_t> bytes(values.size() * 8);
    ExifByteOrder order = exif_data_get_byte_order(data_.get());
    for (size_t i = 0; i < values.size(); i++) {
      // The leading "::" selects libexif's own struct, as the unqualified name means the one in
      // this namespace.
      exif_set_rational(bytes.data() + i * 8, order, ::ExifRational{values[i].num, values[i].den});
    }
    return Put(ifd, tag, EXIF_FORMAT_RATIONAL, bytes.data(), values.size());
  }

  Error PutAscii(ExifIfd ifd, int tag, const std::string& text) {
    return Put(ifd, tag, EXIF_FORMAT_ASCII, text.c_str(), text.size() + 1);  // with its zero
  }

  Error PutShort(ExifIfd ifd, int tag, uint16_t v) {
    uint8_t bytes[2];
    exif_set_short(bytes, exif_data_get_byte_order(data_.get()), v);
    return Put(ifd, tag, EXIF_FORMAT_SHORT, bytes, 1);
  }

  Error PutLong(ExifIfd ifd, int tag, uint32_t v) {
    uint8_t bytes[4];
    exif_set_long(bytes, exif_data_get_byte_order(data_.get()), v);
    return Put(ifd, tag, EXIF_FORMAT_LONG, bytes, 1);
  }

  bool Has(ExifIfd ifd, int tag) const {
    return exif_content_get_entry(data_->ifd[ifd], static_cast<ExifTag>(tag)) != nullptr;
  }

  Result<std::vector<uint8_t>> Save() {
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    // This call returns nothing; failure shows only as a null buffer or zero length. On success
    // the output already begins with the EXIF header, so it can serve as a segment payload
    // unchanged.
    exif_data_save_data(data_.get(), &buf, &len);
    if (!buf || len == 0) return Error("exif: cannot write the EXIF block");
    std::vector<uint8_t> out(buf, buf + len);
    // The buffer came from the block's allocator and must go back to it once its bytes are copied.
    exif_mem_free(mem_.get(), buf);
    return out;
  }

 private:
  std::unique_ptr<ExifMem, ExifMemFree> mem_;
  std::unique_ptr<ExifData, ExifDataFree> data_;
};

// Width and height from the frame header, if there is one.
std::optional<std::pair<uint32_t, uint32_t>> PictureSize(const Jpeg& jpeg) {
  // The first frame header long enough to hold a size wins. Byte 0 is the sample precision, then
  // height and width follow as big-endian pairs: 08 70 gives 2160 and 0F 00 gives 3840.
  for (const JpegSegment& s : jpeg.segments) {
    if (!common::JpegFrameHeaderMarker(s.marker) || s.payload.size() < 5) continue;
    const uint32_t height = static_cast<uint32_t>(s.payload[1] << 8 | s.payload[2]);
    const uint32_t width = static_cast<uint32_t>(s.payload[3] << 8 | s.payload[4]);
    return std::pair{width, height};
  }
  return std::nullopt;
}

// The tags a standard reader requires or expects (versions, resolution, colour layout, picture
// size, the original time, the camera). Added only where the block lacks them: a block that
// came with the picture knows its own camera and encoding better.
Error PutStandardTags(Block& block, const Jpeg& jpeg, const std::tm& when) {
  using Put = std::function<Error(ExifIfd, int)>;
  auto ascii = [&block](std::string text) -> Put {
    return [&block, text](ExifIfd ifd, int tag) { return block.PutAscii(ifd, tag, text); };
  };
  auto unsigned16 = [&block](uint16_t v) -> Put {
    return [&block, v](ExifIfd ifd, int tag) { return block.PutShort(ifd, tag, v); };
  };
  auto unsigned32 = [&block](uint32_t v) -> Put {
    return [&block, v](ExifIfd ifd, int tag) { return block.PutLong(ifd, tag, v); };
  };
  auto rational = [&block](ExifRational v) -> Put {
    return [&block, v](ExifIfd ifd, int tag) { return block.PutRationals(ifd, tag, std::span(&v, 1)); };
  };
  // Unlike the other helpers this keeps only a view of the bytes, so pass it data that outlives
  // the loop below, such as the constants at the top.
  auto raw = [&block](ExifFormat format, std::span<const uint8_t> bytes) -> Put {
    return [&block, format, bytes](ExifIfd ifd, int tag) {
      return block.Put(ifd, tag, format, bytes.data(), bytes.size());
    };
  };
  struct Tag {
    ExifIfd ifd;
    int tag;
    Put put;
  };
  // In the date text, tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 01.
  std::vector<Tag> tags = {
      {EXIF_IFD_0, EXIF_TAG_MAKE, ascii(common::kCameraMake)},
      {EXIF_IFD_0, EXIF_TAG_MODEL, ascii(common::kCameraModel)},
      {EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, rational(kDotsPerInch)},
      {EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, rational(kDotsPerInch)},
      {EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, unsigned16(kResolutionUnitInch)},
      {EXIF_IFD_0, EXIF_TAG_YCBCR_POSITIONING, unsigned16(kYCbCrCentred)},
      {EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, raw(EXIF_FORMAT_UNDEFINED, kExifVersion)},
      {EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL,
       ascii(common::Sprintf("%04d:%02d:%02d %02d:%02d:%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                             when.tm_hour, when.tm_min, when.tm_sec))},
      {EXIF_IFD_EXIF, EXIF_TAG_COMPONENTS_CONFIGURATION, raw(EXIF_FORMAT_UNDEFINED, kComponentsYCbCr)},
      {EXIF_IFD_EXIF, EXIF_TAG_FLASH_PIX_VERSION, raw(EXIF_FORMAT_UNDEFINED, kFlashpixVersion)},
      {EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, unsigned16(kColorSpaceSRGB)},
      {EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID, raw(EXIF_FORMAT_BYTE, kGpsVersion)},
  };
  // Without a usable frame header the two size tags are left out and the rest are still written.
  if (const auto size = PictureSize(jpeg)) {
    tags.push_back({EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, unsigned32(size->first)});
    tags.push_back({EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, unsigned32(size->second)});
  }
  for (const Tag& t : tags) {
    if (block.Has(t.ifd, t.tag)) continue;
    if (Error err = t.put(t.ifd, t.tag)) return err;
  }
  return {};
}

}  // namespace

// Converting a double outside the target's range is undefined in C++, so the ends are clamped
// first: NaN and negatives give 0, huge values and infinity give UINT32_MAX. Fractions are cut,
// not rounded, so 2.9 gives 2.
uint32_t ExifNumerator(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Keeps three decimals: 2.5 becomes 2500/1000. Values above about 4294967 saturate in the
// numerator.
ExifRational ExifThousandths(double v) { return {ExifNumerator(v * 1000), 1000}; }

std::array<ExifRational, 3> ExifDegreesMinutesSeconds(double v) {
  double a = std::fabs(v);
  double degrees = std::trunc(a);
  double minutesFull = (a - degrees) * 60;
  double minutes = std::trunc(minutesFull);
  double seconds = (minutesFull - minutes) * 60;
  return {{{ExifNumerator(degrees), 1},
           {ExifNumerator(minutes), 1},
           {ExifNumerator(seconds * kSecondsScale), kSecondsScale}}};
}

// Brings an angle into the range from 0 up to but not including 360. fmod keeps the sign of its
// input, so -90 stays -90 and becomes 270 after the addition, while 725 becomes 5. NaN and
// infinity give 0.
double ExifDirection(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  double d = std::fmod(degrees, kFullCircleDeg);
  if (d < 0) d += kFullCircleDeg;
  if (d >= kFullCircleDeg) d = 0;  // a tiny negative angle rounds up to 360
  return d;
}

Result<std::vector<uint8_t>> SetExif(std::span<const uint8_t> bytes, const UavInfo& uav, const std::tm& when,
                                     double fNumber, double focalLength, double digitalZoom) {
  Result<Jpeg> parsed = ParseJpeg(bytes);
  if (!parsed.ok()) return parsed.error();
  Jpeg& jpeg = parsed.value();

  Block block;
  if (!block.ok()) return Error("exif: cannot create the EXIF block");
  auto existing = std::find_if(jpeg.segments.begin(), jpeg.segments.end(), IsExifSegment);
  // The iterator is used again when the block is written back, so nothing in between may add or
  // remove segments.
  if (existing != jpeg.segments.end()) block.Load(existing->payload);

  ExifRational direction = ExifThousandths(ExifDirection(uav.Direction));
  ExifRational timeOfDay[] = {
      {ExifNumerator(when.tm_hour), 1}, {ExifNumerator(when.tm_min), 1}, {ExifNumerator(when.tm_sec), 1}};
  std::string date = common::Sprintf("%04d:%02d:%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
  // The altitude rational is unsigned, so this byte carries the sign: -12.5 is stored as reference
  // 1 with 12500/1000.
  uint8_t altitudeRef = uav.Altitude > 0 ? 0 : 1;
  ExifRational altitude = ExifThousandths(std::fabs(uav.Altitude));
  auto longitude = ExifDegreesMinutesSeconds(uav.Longitude);
  auto latitude = ExifDegreesMinutesSeconds(uav.Latitude);

  // The length is given explicitly because the code contains zero bytes, at which a plain C-string
  // constructor would stop.
  std::string comment(reinterpret_cast<const char*>(kAsciiCharacterCode), sizeof kAsciiCharacterCode);
  comment +=
      common::Sprintf("TAG_LON: %.9f\nTAG_LAT: %.9f\nTAG_ASL: %.3f\nPOD_ROLL: %.2f\nPOD_PITCH: %.2f\nPOD_YAW: %.2f",
                      uav.TargetLongitude, uav.TargetLatitude, uav.TargetAltitude, uav.Roll, uav.Pitch, uav.Yaw);

  // The whole array is built before the loop looks at it, so later tags are still attempted after
  // a failure. The loop then returns the earliest error in list order.
  const Error steps[] = {
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, longitude),
      block.PutAscii(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF, uav.Longitude > 0 ? "E" : "W"),
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, latitude),
      block.PutAscii(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, uav.Latitude > 0 ? "N" : "S"),
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE, std::span(&altitude, 1)),
      block.Put(EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE_REF, EXIF_FORMAT_BYTE, &altitudeRef, 1),
      block.PutAscii(EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING_REF, "M"),
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING, std::span(&direction, 1)),
      block.PutAscii(EXIF_IFD_GPS, EXIF_TAG_GPS_IMG_DIRECTION_REF, "M"),
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_IMG_DIRECTION, std::span(&direction, 1)),
      block.PutRationals(EXIF_IFD_GPS, EXIF_TAG_GPS_TIME_STAMP, timeOfDay),
      block.PutAscii(EXIF_IFD_GPS, EXIF_TAG_GPS_DATE_STAMP, date),
  };
  for (const Error& err : steps) {
    if (err) return err;
  }
  ExifRational f = ExifThousandths(fNumber), focal = ExifThousandths(focalLength), zoom = ExifThousandths(digitalZoom);
  if (Error err = block.PutRationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, std::span(&f, 1))) return err;
  if (Error err = block.PutRationals(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, std::span(&focal, 1))) return err;
  if (Error err = block.PutRationals(EXIF_IFD_EXIF, EXIF_TAG_DIGITAL_ZOOM_RATIO, std::span(&zoom, 1))) return err;
  // Stored by length, without a closing zero, unlike the tags that go through PutAscii.
  if (Error err =
          block.Put(EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT, EXIF_FORMAT_UNDEFINED, comment.data(), comment.size())) {
    return err;
  }
  if (Error err = PutStandardTags(block, jpeg, when)) return err;

  Result<std::vector<uint8_t>> payload = block.Save();
  if (!payload.ok()) return payload.error();
  // A JPEG segment stores its length in 16 bits, so a larger block cannot be written. A block that
  // came with the picture counts towards this too.
  if (payload->size() > kJpegMaxPayload)
    return Errorf("exif: EXIF block of %zu bytes does not fit in one segment", payload->size());
  if (existing != jpeg.segments.end()) {
    // The replaced segment keeps its place among the others.
    existing->payload = std::move(payload.value());
  } else {
    JpegSegment app1;
    app1.marker = kJpegAPP1;
    app1.payload = std::move(payload.value());
    // Goes ahead of all other segments, where EXIF readers look for it. The insertion invalidates
    // `existing`, which is not used after this point.
    jpeg.segments.insert(jpeg.segments.begin(), std::move(app1));
  }
  return WriteJpeg(jpeg);
}

// Breaks the time point down into local time, in whole seconds, and passes it to the overload
// above.
Result<std::vector<uint8_t>> SetExif(std::span<const uint8_t> jpeg, const UavInfo& uav,
                                     std::chrono::system_clock::time_point when, double fNumber, double focalLength,
                                     double digitalZoom) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Fills our own struct, whereas localtime returns a static one that other threads could
  // overwrite.
  localtime_r(&t, &local);
  return SetExif(jpeg, uav, local, fNumber, focalLength, digitalZoom);
}

}  // namespace ax
