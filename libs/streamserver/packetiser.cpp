#include "libs/streamserver/packetiser.h"

#include "common/format.h"

namespace streamserver {
namespace {

constexpr const char* kH264Caps = "video/x-h264,stream-format=byte-stream,alignment=au";
constexpr const char* kH265Caps = "video/x-h265,stream-format=byte-stream,alignment=au";

Packetiser* Of(GstPad* pad) { return static_cast<Packetiser*>(GST_PAD_ELEMENT_PRIVATE(pad)); }

gboolean RemoveMeta(GstBuffer*, GstMeta** meta, gpointer) {
  *meta = nullptr;
  return TRUE;
}

// The packets go out without metas: the clients' send paths use none, and a parser's (a
// picture's SEI user data) would be freed on whichever client's task sends the packet last
// instead of where it was made.
gboolean StripMetas(GstBuffer** packet, guint, gpointer) {
  gpointer state = nullptr;
  if (gst_buffer_iterate_meta(*packet, &state) == nullptr) return TRUE;
  *packet = gst_buffer_make_writable(*packet);
  gst_buffer_foreach_meta(*packet, RemoveMeta, nullptr);
  return TRUE;
}

}  // namespace

std::unique_ptr<Packetiser> Packetiser::Create(videopacket::Codec codec, int payloadType, std::string* error) {
  const bool h264 = codec == videopacket::Codec::kH264;
  GstElement* parse = gst_element_factory_make(h264 ? "h264parse" : "h265parse", nullptr);
  GstElement* pay = gst_element_factory_make(h264 ? "rtph264pay" : "rtph265pay", nullptr);
  if (!parse || !pay) {
    if (parse) gst_object_unref(parse);
    if (pay) gst_object_unref(pay);
    *error = std::string("stream server: GStreamer has no ") +
             (h264 ? "h264parse or rtph264pay" : "h265parse or rtph265pay");
    return nullptr;
  }
  // The payloader adds no parameter sets of its own: it would put them before every slice of a
  // key picture, and a client's parser then cuts the picture into as many pictures with one
  // time stamp. The encoder writes the sets before every key picture.
  g_object_set(pay, "pt", static_cast<guint>(payloadType), "config-interval", 0, nullptr);

  std::unique_ptr<Packetiser> p(new Packetiser());
  p->bin_ = gst_bin_new(nullptr);
  gst_object_ref_sink(p->bin_);
  gst_bin_add_many(GST_BIN(p->bin_), parse, pay, nullptr);
  gst_element_link(parse, pay);

  p->feed_ = gst_pad_new("feed", GST_PAD_SRC);
  // The collect pad takes any RTP caps, again and again: without a template a pad answers a caps
  // query with the caps it has, and a new encoder's parameter sets would find no caps to go to.
  static GstStaticPadTemplate collectTemplate =
      GST_STATIC_PAD_TEMPLATE("collect", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
  p->collect_ = gst_pad_new_from_static_template(&collectTemplate, "collect");
  gst_object_ref_sink(p->feed_);
  gst_object_ref_sink(p->collect_);
  GST_PAD_ELEMENT_PRIVATE(p->collect_) = p.get();
  gst_pad_set_chain_function(p->collect_, Collect);
  gst_pad_set_chain_list_function(p->collect_, CollectList);
  gst_pad_set_event_function(p->collect_, CollectEvent);

  GstPad* parseSink = gst_element_get_static_pad(parse, "sink");
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  const bool linked =
      gst_pad_link(p->feed_, parseSink) == GST_PAD_LINK_OK && gst_pad_link(paySrc, p->collect_) == GST_PAD_LINK_OK;
  gst_object_unref(parseSink);
  gst_object_unref(paySrc);
  gst_pad_set_active(p->collect_, TRUE);
  gst_pad_set_active(p->feed_, TRUE);
  if (!linked || gst_element_set_state(p->bin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "stream server: cannot start the stream's parser and payloader";
    return nullptr;
  }
  GstCaps* caps = gst_caps_from_string(h264 ? kH264Caps : kH265Caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(p->feed_, gst_event_new_stream_start("stream"));
  gst_pad_push_event(p->feed_, gst_event_new_caps(caps));
  gst_pad_push_event(p->feed_, gst_event_new_segment(&segment));
  gst_caps_unref(caps);
  return p;
}

Packetiser::~Packetiser() {
  if (bin_) gst_element_set_state(bin_, GST_STATE_NULL);
  if (feed_) {
    gst_pad_set_active(feed_, FALSE);
    gst_object_unref(feed_);
  }
  if (collect_) {
    gst_pad_set_active(collect_, FALSE);
    gst_object_unref(collect_);
  }
  if (bin_) gst_object_unref(bin_);
  if (caps_) gst_caps_unref(caps_);
}

GstBufferList* Packetiser::Packetise(GstBuffer* unit, std::string* error) {
  out_ = gst_buffer_list_new();
  const GstFlowReturn flow = gst_pad_push(feed_, unit);
  GstBufferList* packets = out_;
  out_ = nullptr;
  if (flow != GST_FLOW_OK) {
    gst_buffer_list_unref(packets);
    *error = common::Sprintf("stream server: the payloader refused the access unit (%s)", gst_flow_get_name(flow));
    return nullptr;
  }
  gst_buffer_list_foreach(packets, StripMetas, nullptr);
  return packets;
}

GstFlowReturn Packetiser::Collect(GstPad* pad, GstObject*, GstBuffer* packet) {
  Packetiser* self = Of(pad);
  if (!self->out_) {
    gst_buffer_unref(packet);
    return GST_FLOW_OK;
  }
  gst_buffer_list_add(self->out_, packet);
  return GST_FLOW_OK;
}

GstFlowReturn Packetiser::CollectList(GstPad* pad, GstObject*, GstBufferList* packets) {
  Packetiser* self = Of(pad);
  if (self->out_) {
    const guint n = gst_buffer_list_length(packets);
    for (guint i = 0; i < n; ++i) gst_buffer_list_add(self->out_, gst_buffer_ref(gst_buffer_list_get(packets, i)));
  }
  gst_buffer_list_unref(packets);
  return GST_FLOW_OK;
}

gboolean Packetiser::CollectEvent(GstPad* pad, GstObject*, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    Packetiser* self = Of(pad);
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (!self->caps_ || !gst_caps_is_equal(self->caps_, caps)) {
      gst_caps_replace(&self->caps_, caps);
      ++self->caps_changes_;
    }
  }
  gst_event_unref(event);
  return TRUE;
}

}  // namespace streamserver
