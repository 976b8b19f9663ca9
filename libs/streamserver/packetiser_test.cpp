// The stream's one parser and payloader on the caller's task: each access unit (behind the
// delimiter the session appends) comes out as its own RTP packets before the call returns, in
// one time, numbered on from the unit before, ending with the delimiter's packet; the caps say
// the parameter sets once a key picture brought them; the packets carry no metas.
#include "libs/streamserver/packetiser.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <optional>

#include "libs/streamserver/server.h"
#include "testing/clips.h"

namespace streamserver {
namespace {

using videopacket::Codec;

struct Case {
  const char* name;
  Codec codec;
  int payloadType;
  const char* setsField;  // in the caps once a key picture came
  std::vector<uint8_t> aud;
};

class PacketiserTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

struct Header {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  int payloadType = 0;
};

Header Read(GstBuffer* packet) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  Header h;
  EXPECT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp));
  h.sequence = gst_rtp_buffer_get_seq(&rtp);
  h.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  h.marker = gst_rtp_buffer_get_marker(&rtp);
  h.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return h;
}

TEST_P(PacketiserTest, EachUnitComesOutAtOnceAsItsOwnPacketsEndingWithTheDelimiter) {
  const Case& c = GetParam();
  std::string error;
  const std::vector<testkit::AccessUnit> units = testkit::Stream({.codec = c.codec, .seconds = 1}, &error);
  ASSERT_FALSE(units.empty()) << error;
  std::unique_ptr<Packetiser> p = Packetiser::Create(c.codec, c.payloadType, &error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->caps(), nullptr);

  std::optional<Header> last;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "unit " << i);
    GstBuffer* unit = gst_buffer_new_allocate(nullptr, units[i].bytes.size() + c.aud.size(), nullptr);
    gst_buffer_fill(unit, 0, units[i].bytes.data(), units[i].bytes.size());
    gst_buffer_fill(unit, units[i].bytes.size(), c.aud.data(), c.aud.size());
    GST_BUFFER_PTS(unit) = GST_BUFFER_DTS(unit) = testkit::FrameStampMs(static_cast<int64_t>(i), 30) * GST_MSECOND;
    GstBufferList* packets = p->Packetise(unit, &error);
    ASSERT_NE(packets, nullptr) << error;
    const guint n = gst_buffer_list_length(packets);
    ASSERT_GE(n, 2u);  // the picture, then the delimiter
    for (guint k = 0; k < n; ++k) {
      GstBuffer* packet = gst_buffer_list_get(packets, k);
      const Header h = Read(packet);
      EXPECT_EQ(h.payloadType, c.payloadType);
      if (last) {
        EXPECT_EQ(h.sequence, static_cast<uint16_t>(last->sequence + 1));
        if (k == 0) {
          EXPECT_NE(h.timestamp, last->timestamp);
        } else {
          EXPECT_EQ(h.timestamp, last->timestamp);
        }
      }
      gpointer state = nullptr;
      EXPECT_EQ(gst_buffer_iterate_meta(packet, &state), nullptr);
      last = h;
    }
    // The delimiter's packet: its NAL unit alone, marked as the unit's end.
    GstBuffer* end = gst_buffer_list_get(packets, n - 1);
    EXPECT_TRUE(last->marker);
    const size_t audBytes = c.aud.size() - 4;  // without its start code
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(end, GST_MAP_READ, &rtp));
    EXPECT_EQ(gst_rtp_buffer_get_payload_len(&rtp), audBytes);
    gst_rtp_buffer_unmap(&rtp);
    gst_buffer_list_unref(packets);

    ASSERT_NE(p->caps(), nullptr);
    const GstStructure* s = gst_caps_get_structure(p->caps(), 0);
    EXPECT_TRUE(gst_structure_has_field(s, c.setsField)) << gst_caps_to_string(p->caps());
  }
}

// A new encoder's stream (another frame rate: other parameter sets) goes on through the same
// parser and payloader, and the caps change once to say the new sets.
TEST_P(PacketiserTest, ANewEncodersStreamGoesOnWithNewCaps) {
  const Case& c = GetParam();
  std::string error;
  const std::vector<testkit::AccessUnit> first = testkit::Stream({.codec = c.codec, .fps = 30, .seconds = 1}, &error);
  ASSERT_FALSE(first.empty()) << error;
  const std::vector<testkit::AccessUnit> second = testkit::Stream({.codec = c.codec, .fps = 25, .seconds = 1}, &error);
  ASSERT_FALSE(second.empty()) << error;
  std::unique_ptr<Packetiser> p = Packetiser::Create(c.codec, c.payloadType, &error);
  ASSERT_NE(p, nullptr) << error;
  int64_t ms = 0;
  gchar* before = nullptr;
  for (const auto* units : {&first, &second}) {
    for (size_t i = 0; i < units->size(); ++i) {
      SCOPED_TRACE(::testing::Message() << (units == &first ? "first" : "second") << " stream, unit " << i);
      const std::vector<uint8_t>& bytes = (*units)[i].bytes;
      GstBuffer* unit = gst_buffer_new_allocate(nullptr, bytes.size() + c.aud.size(), nullptr);
      gst_buffer_fill(unit, 0, bytes.data(), bytes.size());
      gst_buffer_fill(unit, bytes.size(), c.aud.data(), c.aud.size());
      GST_BUFFER_PTS(unit) = GST_BUFFER_DTS(unit) = ms * GST_MSECOND;
      ms += 40;
      GstBufferList* packets = p->Packetise(unit, &error);
      ASSERT_NE(packets, nullptr) << error;
      EXPECT_GE(gst_buffer_list_length(packets), 2u);
      gst_buffer_list_unref(packets);
    }
    if (units == &first) {
      ASSERT_NE(p->caps(), nullptr);
      before = gst_caps_to_string(p->caps());
    }
  }
  gchar* after = gst_caps_to_string(p->caps());
  EXPECT_STRNE(before, after);
  g_free(before);
  g_free(after);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PacketiserTest,
    ::testing::Values(Case{"H264", Codec::kH264, kPayloadH264, "sprop-parameter-sets", {0, 0, 0, 1, 0x09, 0xF0}},
                      Case{"H265", Codec::kH265, kPayloadH265, "sprop-sps", {0, 0, 0, 1, 0x46, 0x01, 0x50}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamserver
