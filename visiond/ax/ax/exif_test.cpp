/*
 * Tags a small generated picture with SetExif and checks the result through other programs, so a
 * mistake shared by our writer and our parser would still show. The fixture tests encode a
 * picture, tag it, save it in a temporary directory and read the tags back with exiftool, in one
 * case also with exiv2; those programs must be installed. Decoding before and after tagging shows
 * whether the pixels survived. The tests after the fixture's run no outside program: they cover
 * refused input, a damaged block and the number conversions.
 */
#include "visiond/ax/ax/exif.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/run.h"
#include "testing/temp_dir.h"
#include "visiond/ax/ax/jpeg.h"

namespace ax {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Decode sizes its buffer from these, so a test picture of another size needs its own buffer.
constexpr int kWidth = 64, kHeight = 48;

Bytes EncodeTestPicture() {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      // The gradient stays within a byte: x * 4 ends at 63 * 4 = 252 and y * 5 at 47 * 5 = 235.
      p[0] = static_cast<uint8_t>(x * 4), p[1] = static_cast<uint8_t>(y * 5), p[2] = 128;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null `out` with size 0 makes the library allocate the buffer, which is why tjFree releases
  // it below. The first 0 is the pitch and means rows without padding.
  tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Gives the RGB pixels, or an empty vector when the decoder reports an error.
Bytes Decode(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  Bytes rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0);
  tjDestroy(tj);
  return rc == 0 ? rgb : Bytes();
}

// tm_year counts from 1900 and tm_mon from 0, so this is 5 March 2024, 14:07:09. The one-digit
// month, day, minute and second make the tests notice missing zero padding.
std::tm When() {
  std::tm t{};
  t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 14, t.tm_min = 7, t.tm_sec = 9;
  return t;
}

class ExifTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  fs::path Save(const Bytes& b, const char* name) {
    fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before an outside program opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    return p;
  }

  // exiftool's numeric reading of every tag, keyed "Group:Tag".
  nlohmann::json ReadTags(const fs::path& p) {
    // -n prints plain numbers instead of formatted text, -j selects JSON and -G1 puts the group
    // name before each tag.
    const testkit::RunResult r = testkit::Run({"exiftool", "-n", "-j", "-G1", p.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With exceptions off, unreadable output becomes a discarded value that is not an array. The
    // caller then gets an empty object, and its lookups return their defaults.
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
  }

  testkit::TempDir tmp_;
  // Refers to the path inside tmp_, so tmp_ has to be declared first.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ExifTest, ExiftoolReadsEveryTagBack) {
  UavInfo uav;
  // The signs are mixed on purpose of coverage: west, north and below sea level here, east, south
  // and above in the next test.
  uav.Longitude = -122.5;
  uav.Latitude = 31.2345;
  uav.Altitude = -5.5;
  uav.Direction = -30;  // normalised to 330
  uav.Roll = 1.234, uav.Pitch = -45.5, uav.Yaw = 179.99;
  uav.TargetLongitude = 113.123456789, uav.TargetLatitude = -22.5, uav.TargetAltitude = 12.3456;

  Bytes plain = EncodeTestPicture();
  Result<Bytes> tagged = SetExif(plain, uav, When(), 1.0, 4.8, 2.5);
  ASSERT_TRUE(tagged.ok()) << tagged.error().str();

  // The EXIF block comes right after SOI and the picture is untouched.
  Result<Jpeg> parsed = ParseJpeg(tagged.value());
  // Stops here on a parse error, since the next line reads the parsed segments.
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->segments[0].marker, kJpegAPP1);
  // Tagging must not re-encode the picture, so the pixels have to match exactly, not just closely.
  EXPECT_EQ(Decode(tagged.value()), Decode(plain));

  nlohmann::json t = ReadTags(Save(tagged.value(), "tagged.jpg"));
  EXPECT_FALSE(t.contains("ExifTool:Warning")) << t.dump(2);
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSLongitude", 0.0), 122.5);
  EXPECT_EQ(t.value("GPS:GPSLongitudeRef", ""), "W");
  // The value is stored as 31 degrees, 14 minutes and 42000/10000 seconds. exiftool adds 31 +
  // 14/60 + 4.2/3600 in floating point, hence the tolerance.
  EXPECT_NEAR(t.value("GPS:GPSLatitude", 0.0), 31.2345, 1e-9);
  EXPECT_EQ(t.value("GPS:GPSLatitudeRef", ""), "N");
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSAltitude", 0.0), 5.5);
  // 1 means below sea level; the altitude itself is stored without its sign. The default -1 tells
  // a missing tag from a stored 0.
  EXPECT_EQ(t.value("GPS:GPSAltitudeRef", -1), 1);
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSImgDirection", 0.0), 330);
  EXPECT_EQ(t.value("GPS:GPSImgDirectionRef", ""), "M");
  // Both bearings come from the one Direction value.
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSDestBearing", 0.0), 330);
  EXPECT_EQ(t.value("GPS:GPSDestBearingRef", ""), "M");
  EXPECT_EQ(t.value("GPS:GPSTimeStamp", ""), "14:07:09");
  EXPECT_EQ(t.value("GPS:GPSDateStamp", ""), "2024:03:05");
  EXPECT_DOUBLE_EQ(t.value("ExifIFD:FNumber", 0.0), 1.0);
  EXPECT_DOUBLE_EQ(t.value("ExifIFD:FocalLength", 0.0), 4.8);
  EXPECT_DOUBLE_EQ(t.value("ExifIFD:DigitalZoomRatio", 0.0), 2.5);
  // The comment keeps signs, unlike the GPS tags. Positions have nine decimals, the altitude three
  // and the angles two, rounded: 12.3456 becomes 12.346 and 1.234 becomes 1.23.
  EXPECT_EQ(t.value("ExifIFD:UserComment", ""),
            "TAG_LON: 113.123456789\nTAG_LAT: -22.500000000\nTAG_ASL: 12.346\n"
            "POD_ROLL: 1.23\nPOD_PITCH: -45.50\nPOD_YAW: 179.99");
}

// What a standard reader expects besides our own tags: exiftool's validation finds nothing
// missing, exiv2 reads every tag without a warning, and the README's command shows the position.
TEST_F(ExifTest, StandardReadersFindEveryTagTheyExpect) {
  UavInfo uav;
  uav.Longitude = 113.25, uav.Latitude = -22.5, uav.Altitude = 120.5;
  Result<Bytes> tagged = SetExif(EncodeTestPicture(), uav, When(), 2.8, 4.8, 1);
  ASSERT_TRUE(tagged.ok()) << tagged.error().str();
  const fs::path photo = Save(tagged.value(), "photo.jpg");

  const testkit::RunResult validate = testkit::Run({"exiftool", "-validate", "-warning", "-a", photo.string()});
  EXPECT_EQ(validate.status, 0) << validate.err;
  // exiftool pads tag names to a fixed column, so the spaces are part of the match.
  EXPECT_NE(validate.out.find("Validate                        : OK"), std::string::npos) << validate.out;
  EXPECT_EQ(validate.out.find("Warning"), std::string::npos) << validate.out;

  const struct {
    const char* tag;  // exiftool's "Group:Tag"
    // A JSON value, because the table mixes strings and integers.
    nlohmann::json value;
  } expected[] = {
      {"IFD0:Make", "Aurvik"},
      {"IFD0:Model", "Camera"},
      {"IFD0:XResolution", 72},
      {"IFD0:YResolution", 72},
      {"IFD0:ResolutionUnit", 2},    // inches
      {"IFD0:YCbCrPositioning", 1},  // centred
      {"ExifIFD:ExifVersion", "0232"},
      {"ExifIFD:DateTimeOriginal", "2024:03:05 14:07:09"},
      {"ExifIFD:ComponentsConfiguration", "1 2 3 0"},
      {"ExifIFD:FlashpixVersion", "0100"},
      {"ExifIFD:ColorSpace", 1},  // sRGB
      {"ExifIFD:ExifImageWidth", kWidth},
      {"ExifIFD:ExifImageHeight", kHeight},
      {"GPS:GPSVersionID", "2 3 0 0"},
  };
  const nlohmann::json t = ReadTags(photo);
  // A missing tag reads as null, which equals none of the expected values.
  for (const auto& e : expected) EXPECT_EQ(t.value(e.tag, nlohmann::json()), e.value) << e.tag;

  // exiv2 names each tag it reads; any tag it cannot read costs a warning on stderr.
  const testkit::RunResult exiv2 = testkit::Run({"exiv2", "-pa", photo.string()});
  EXPECT_EQ(exiv2.status, 0) << exiv2.err;
  EXPECT_EQ(exiv2.err, "");
  for (const char* key : {"Exif.Image.Make",
                          "Exif.Image.Model",
                          "Exif.Image.XResolution",
                          "Exif.Image.YResolution",
                          "Exif.Image.ResolutionUnit",
                          "Exif.Image.YCbCrPositioning",
                          "Exif.Photo.ExifVersion",
                          "Exif.Photo.DateTimeOriginal",
                          "Exif.Photo.FNumber",
                          "Exif.Photo.FocalLength",
                          "Exif.Photo.DigitalZoomRatio",
                          "Exif.Photo.UserComment",
                          "Exif.GPSInfo.GPSVersionID",
                          "Exif.GPSInfo.GPSLatitude",
                          "Exif.GPSInfo.GPSLongitude",
                          "Exif.GPSInfo.GPSAltitude",
                          "Exif.GPSInfo.GPSImgDirection",
                          "Exif.GPSInfo.GPSDestBearing",
                          "Exif.GPSInfo.GPSTimeStamp",
                          "Exif.GPSInfo.GPSDateStamp"}) {
    // The space after the key stops a longer name from matching: without it, GPSLatitudeRef would
    // satisfy the search for GPSLatitude.
    EXPECT_NE(exiv2.out.find(std::string(key) + " "), std::string::npos) << key << "\n" << exiv2.out;
  }

  // The README's command, as a newcomer types it.
  const testkit::RunResult readme = testkit::Run({"exiftool", "-n", "-a", "-gps:all", photo.string()});
  EXPECT_EQ(readme.status, 0) << readme.err;
  // Each line ends in a newline so that 22.5 cannot match the start of a longer number such as
  // 22.51.
  for (const char* line : {"GPS Latitude                    : 22.5\n", "GPS Latitude Ref                : S\n",
                           "GPS Longitude                   : 113.25\n", "GPS Longitude Ref               : E\n",
                           "GPS Altitude                    : 120.5\n"}) {
    EXPECT_NE(readme.out.find(line), std::string::npos) << line << readme.out;
  }
}

// North, east and above sea level need a value greater than zero; exactly 0 takes the other letter
// or number.
TEST_F(ExifTest, ZeroPositionAndAltitudeUseTheWestSouthAndBelowReferences) {
  Result<Bytes> tagged = SetExif(EncodeTestPicture(), UavInfo{}, When(), 0, 0, 0);
  ASSERT_TRUE(tagged.ok());
  nlohmann::json t = ReadTags(Save(tagged.value(), "zero.jpg"));
  EXPECT_EQ(t.value("GPS:GPSLongitudeRef", ""), "W");
  EXPECT_EQ(t.value("GPS:GPSLatitudeRef", ""), "S");
  // The default is -1 because 0 is the expected value and would hide a missing tag.
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSAltitude", -1.0), 0);
  EXPECT_EQ(t.value("GPS:GPSAltitudeRef", -1), 1);
}

TEST_F(ExifTest, AnExistingExifBlockKeepsItsOtherTags) {
  fs::path p = Save(EncodeTestPicture(), "camera.jpg");
  // exiftool builds the existing block, with tags in IFD0, the EXIF IFD and the GPS IFD. FNumber
  // and the latitude pair are there to be replaced, the others to survive.
  ASSERT_EQ(testkit::Run({"exiftool", "-q", "-overwrite_original", "-IFD0:Make=Acme", "-IFD0:Model=Pod 1",
                          "-IFD0:Artist=Tester", "-ExifIFD:ISO=200", "-ExifIFD:FNumber=8", "-GPS:GPSLatitude=10",
                          "-GPS:GPSLatitudeRef=S", "-GPS:GPSSatellites=7", p.string()})
                .status,
            0);
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes camera((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  UavInfo uav;
  uav.Latitude = 45.25;
  Result<Bytes> tagged = SetExif(camera, uav, When(), 2.8, 10, 1);
  ASSERT_TRUE(tagged.ok()) << tagged.error().str();

  Result<Jpeg> parsed = ParseJpeg(tagged.value());
  ASSERT_TRUE(parsed.ok());
  int exifBlocks = 0;
  // APP1 also carries other data such as XMP, so the marker alone does not identify EXIF. The size
  // test guards the look at the first byte and asks for more than the six-byte "Exif" header.
  for (const JpegSegment& s : parsed->segments)
    exifBlocks += s.marker == kJpegAPP1 && s.payload.size() > 6 && s.payload[0] == 'E';
  EXPECT_EQ(exifBlocks, 1);

  nlohmann::json t = ReadTags(Save(tagged.value(), "retagged.jpg"));
  EXPECT_FALSE(t.contains("ExifTool:Warning")) << t.dump(2);
  EXPECT_EQ(t.value("IFD0:Make", ""), "Acme");  // the block's own camera, not ours
  EXPECT_EQ(t.value("IFD0:Model", ""), "Pod 1");
  EXPECT_EQ(t.value("IFD0:Artist", ""), "Tester");
  EXPECT_EQ(t.value("ExifIFD:ISO", 0), 200);
  EXPECT_EQ(t.value("GPS:GPSSatellites", 0), 7);
  EXPECT_DOUBLE_EQ(t.value("ExifIFD:FNumber", 0.0), 2.8);  // ours replace theirs
  EXPECT_DOUBLE_EQ(t.value("GPS:GPSLatitude", 0.0), 45.25);
  // The reference has to change along with the value: the old S left beside 45.25 would put the
  // photo in the wrong hemisphere.
  EXPECT_EQ(t.value("GPS:GPSLatitudeRef", ""), "N");
  EXPECT_EQ(Decode(tagged.value()), Decode(camera));
}

TEST(SetExif, RefusesBytesThatAreNotJpeg) {
  const Bytes notJpeg = {'G', 'I', 'F', '8', '9', 'a'};
  Result<Bytes> r = SetExif(notJpeg, UavInfo{}, When(), 1, 1, 1);
  ASSERT_FALSE(r.ok());
  // The parser's own message reaches the caller of SetExif unchanged.
  EXPECT_EQ(r.error().str(), "jpeg: missing SOI marker");
}

TEST(SetExif, GarbageInAnExistingBlockDoesNotStopTagging) {
  Bytes jpeg = EncodeTestPicture();
  // A well-formed segment around a bad block: the length 0x0010 counts its own two bytes and the
  // 14 after them, while the big-endian TIFF header points to an IFD at 0xFFFFFFF0, far beyond the
  // data.
  Bytes app1 = {0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0};
  // Two bytes in is right behind SOI.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  Result<Bytes> r = SetExif(jpeg, UavInfo{}, When(), 1, 1, 1);
  ASSERT_TRUE(r.ok()) << r.error().str();
  EXPECT_FALSE(Decode(r.value()).empty());
}

TEST(ExifValues, RationalsFollowTheTagRules) {
  using R = ExifRational;
  // 122.5 splits into 122 degrees and 0.5 * 60 = 30 minutes, with no seconds left; the minus sign
  // is dropped.
  EXPECT_EQ(ExifDegreesMinutesSeconds(-122.5), (std::array<R, 3>{R{122, 1}, R{30, 1}, R{0, 10000}}));
  EXPECT_EQ(ExifDegreesMinutesSeconds(31.2345), (std::array<R, 3>{R{31, 1}, R{14, 1}, R{42000, 10000}}));
  EXPECT_EQ(ExifThousandths(5.5), (R{5500, 1000}));
  EXPECT_EQ(ExifThousandths(1.0), (R{1000, 1000}));
  EXPECT_EQ(ExifThousandths(0.0019), (R{1, 1000}));  // truncated

  // The two values around 4294967295 mark the edge: 4294967294.9 still truncates, 4294967295.9 is
  // already held at the maximum.
  const struct {
    double in;
    uint32_t num;
  } numerators[] = {
      {-1, 0},
      {NAN, 0},
      {-INFINITY, 0},
      {INFINITY, UINT32_MAX},
      {5e9, UINT32_MAX},
      {4294967295.9, UINT32_MAX},
      {4294967294.9, 4294967294u},
      {0.99, 0},
      {7.99, 7},
  };
  for (const auto& c : numerators) EXPECT_EQ(ExifNumerator(c.in), c.num) << c.in;

  // -1e-20 is the subtle case: adding 360 to it rounds to exactly 360 in a double, which is
  // outside the half-open range and has to come out as 0.
  const struct {
    double in, out;
  } directions[] = {
      {-30, 330},  {0, 0},   {359.5, 359.5}, {360, 0},       {720.25, 0.25},
      {-1e-20, 0}, {NAN, 0}, {INFINITY, 0},  {-INFINITY, 0},
  };
  for (const auto& c : directions) EXPECT_EQ(ExifDirection(c.in), c.out) << c.in;

  // Non-finite positions never reach an unsigned conversion unchecked.
  auto huge = ExifDegreesMinutesSeconds(INFINITY);
  EXPECT_EQ(huge[0].num, UINT32_MAX);
  EXPECT_EQ(huge[1].num, 0u);
  EXPECT_EQ(ExifDegreesMinutesSeconds(NAN)[0].num, 0u);
}

}  // namespace
}  // namespace ax
