/*
 * Carries lists of RTP packets from the publisher's task to one client's streaming task, through a
 * locked queue and a GStreamer source element built around it. Push stores a list and Wake rouses
 * the element's pad task, where Loop takes one entry at a time and sends it downstream behind the
 * events it needs. Pad activation starts and stops that task, while state changes decide whether
 * Take may hand anything out. Both act through flags that share the queue's one mutex. The queue
 * is held by shared pointer, so it can outlive its element.
 */
#include "libs/streamserver/packet_source.h"

namespace streamserver {

PacketQueue::~PacketQueue() {
  DropUnits();
  if (caps_) gst_caps_unref(caps_);
}

// Zeroing `bytes_` here keeps it equal to the sum of the sizes in `units_`. The destructor calls
// this without the lock, as no other holder is left by then.
void PacketQueue::DropUnits() {
  for (auto& [packets, size] : units_) gst_buffer_list_unref(packets);
  units_.clear();
  bytes_ = 0;
}

// A unit leaves the count in Take, before its push: with 3000 and 2000 bytes queued, this answers
// 2000 once the first is taken.
size_t PacketQueue::QueuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool PacketQueue::Push(GstBufferList* packets, size_t bytes) {
  std::lock_guard lock(mu_);
  // `active_` is not asked, so units queued before the pad's first activation are kept for it.
  if (stopped_ || ended_) return false;
  units_.emplace_back(gst_buffer_list_ref(packets), bytes);
  bytes_ += bytes;
  return true;
}

// One waiter is enough to notify, as just the pad's task waits in Take.
void PacketQueue::Wake() { changed_.notify_one(); }

// Wakes nobody: the caps travel with whatever Take hands out next.
void PacketQueue::SetCaps(GstCaps* caps) {
  std::lock_guard lock(mu_);
  gst_caps_replace(&caps_, caps);
  caps_to_send_ = true;
}

void PacketQueue::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool PacketQueue::Take(Next* next) {
  std::unique_lock lock(mu_);
  // Deactivation ends the wait even while paused; a unit or the end counts only while playing.
  changed_.wait(lock, [&] { return !active_ || (playing_ && (!units_.empty() || ended_)); });
  if (!active_) return false;
  if (caps_to_send_ && caps_) next->caps = gst_caps_ref(caps_);
  caps_to_send_ = false;
  if (!units_.empty()) {
    // The queue's reference moves to the caller. Units go before the end: after two units and End,
    // Take gives both, then a null unit.
    next->unit = units_.front().first;
    bytes_ -= units_.front().second;
    units_.pop_front();
  }
  return true;
}

void PacketQueue::Activate(bool active) {
  {
    std::lock_guard lock(mu_);
    active_ = active;
    if (active) {
      caps_to_send_ = caps_ != nullptr;  // a pad activated anew has no caps yet
    } else {
      // Never cleared again, so reactivation does not make the queue accept units.
      stopped_ = true;  // the client is going
      DropUnits();
    }
  }
  // Without this a task waiting in Take would not see the deactivation, and stopping the pad's
  // task would hang on it.
  changed_.notify_all();
}

void PacketQueue::SetPlaying(bool playing) {
  {
    std::lock_guard lock(mu_);
    playing_ = playing;
  }
  changed_.notify_all();
}

// Loop calls this on the very task that waits in Take, so there is nobody to notify.
void PacketQueue::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  DropUnits();
}

GstCaps* PacketQueue::Caps() {
  std::lock_guard lock(mu_);
  return caps_ ? gst_caps_ref(caps_) : nullptr;
}

namespace {

// GObject allocates this as zeroed memory and runs no C++ constructors, hence the pointer to a
// shared pointer. `parent` must stay first for the casts to hold.
struct PacketSource {
  GstElement parent;
  GstPad* src;
  guint pt;
  std::shared_ptr<PacketQueue>* queue;  // made in init, freed in finalize
  // The element's task only, reset on activation.
  bool streamStarted;
  bool segmentSent;
};
struct PacketSourceClass {
  GstElementClass parent_class;
};

enum { kPropPt = 1 };

G_DEFINE_TYPE(PacketSource, packet_source, GST_TYPE_ELEMENT)

GstStaticPadTemplate kSrcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));

PacketSource* Self(gpointer element) { return static_cast<PacketSource*>(element); }
PacketQueue& QueueOf(PacketSource* self) { return **self->queue; }

// The pad's task calls this again and again until it is paused. GStreamer wants stream-start, caps
// and segment in that order before the first buffer.
void Loop(gpointer data) {
  PacketSource* self = Self(data);
  PacketQueue::Next next;
  if (!QueueOf(self).Take(&next)) {
    gst_pad_pause_task(self->src);
    return;
  }
  if (!self->streamStarted) {
    gchar* id = gst_pad_create_stream_id(self->src, GST_ELEMENT(self), nullptr);
    GstEvent* start = gst_event_new_stream_start(id);
    gst_event_set_group_id(start, gst_util_group_id_next());
    gst_pad_push_event(self->src, start);
    g_free(id);
    self->streamStarted = true;
  }
  if (next.caps) {
    gst_pad_push_event(self->src, gst_event_new_caps(next.caps));
    // The event took its own reference, so the one from Take is released.
    gst_caps_unref(next.caps);
  }
  if (!next.unit) {  // ended and drained
    gst_pad_push_event(self->src, gst_event_new_eos());
    gst_pad_pause_task(self->src);
    return;
  }
  if (!self->segmentSent) {
    // The client's time 0 is its first unit.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // With a first unit at 5 s the segment starts there, and a unit stamped 5.04 s has a running
    // time of 40 ms.
    if (gst_buffer_list_length(next.unit) > 0) segment.start = GST_BUFFER_PTS(gst_buffer_list_get(next.unit, 0));
    if (!GST_CLOCK_TIME_IS_VALID(segment.start)) segment.start = 0;
    gst_pad_push_event(self->src, gst_event_new_segment(&segment));
    self->segmentSent = true;
  }
  // The push consumes the list's reference whatever it returns.
  const GstFlowReturn flow = gst_pad_push_list(self->src, next.unit);
  if (flow == GST_FLOW_OK) return;
  QueueOf(self).Stop();
  // Flushing and EOS are ordinary ways to end, so they post no error on the bus.
  if (flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
    GST_ELEMENT_FLOW_ERROR(self, flow);
    gst_pad_push_event(self->src, gst_event_new_eos());
  }
  gst_pad_pause_task(self->src);
}

gboolean ActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  PacketSource* self = Self(parent);
  if (active) {
    // Must precede the task's start: Take on an inactive queue returns false, and Loop would pause
    // at once.
    QueueOf(self).Activate(true);
    self->streamStarted = false;
    self->segmentSent = false;
    return gst_pad_start_task(pad, Loop, self, nullptr);
  }
  // Releases a waiting Take first, since stopping the task waits for Loop to return.
  QueueOf(self).Activate(false);
  return gst_pad_stop_task(pad);
}

gboolean Query(GstPad* pad, GstObject* parent, GstQuery* query) {
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_LATENCY:
      // Live, with no latency of its own and no upper limit.
      gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
      return TRUE;
    case GST_QUERY_CAPS: {
      GstCaps* caps = QueueOf(Self(parent)).Caps();
      if (!caps) caps = gst_pad_get_pad_template_caps(pad);
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      if (filter) {
        // The filter comes first so that the result keeps its order of preference.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
      }
      gst_query_set_caps_result(query, caps);
      gst_caps_unref(caps);
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING || transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
    QueueOf(Self(element)).SetPlaying(transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING);
  }
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(packet_source_parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  // Live: there is nothing to preroll.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED || transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
    // Tells the pipeline not to wait for a first buffer in PAUSED, which Take would hold back
    // until PLAYING.
    ret = GST_STATE_CHANGE_NO_PREROLL;
  }
  return ret;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* param) {
  if (id == kPropPt) {
    Self(object)->pt = g_value_get_uint(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
  if (id == kPropPt) {
    g_value_set_uint(value, Self(object)->pt);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
  }
}

void Finalize(GObject* object) {
  // Drops the element's share alone; a holder from PacketQueueOf keeps the queue alive.
  delete Self(object)->queue;
  G_OBJECT_CLASS(packet_source_parent_class)->finalize(object);
}

void packet_source_class_init(PacketSourceClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;
  g_object_class_install_property(object, kPropPt,
                                  g_param_spec_uint("pt", "Payload type", "The payload type of the packets", 0, 127, 96,
                                                    GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  element->change_state = ChangeState;
  gst_element_class_add_static_pad_template(element, &kSrcTemplate);
  gst_element_class_set_static_metadata(element, "Stream packet source", "Source/Network/RTP",
                                        "Feeds a stream's RTP packets to one client", "payload");
}

void packet_source_init(PacketSource* self) {
  self->pt = 96;
  self->queue = new std::shared_ptr<PacketQueue>(std::make_shared<PacketQueue>());
  self->streamStarted = false;
  self->segmentSent = false;
  self->src = gst_pad_new_from_static_template(&kSrcTemplate, "src");
  gst_pad_set_activatemode_function(self->src, ActivateMode);
  gst_pad_set_query_function(self->src, Query);
  // The element takes over the pad's floating reference, so `src` is a borrowed pointer, valid as
  // long as the element keeps the pad.
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

}  // namespace

void RegisterPacketSource() {
  static std::once_flag registered;
  // Rank NONE keeps autoplugging from choosing the element; it is made by name.
  std::call_once(registered,
                 [] { gst_element_register(nullptr, kPacketSourceFactory, GST_RANK_NONE, packet_source_get_type()); });
}

std::shared_ptr<PacketQueue> PacketQueueOf(GstElement* element) {
  // The type check must come before the cast, which checks nothing itself.
  if (!element || !G_TYPE_CHECK_INSTANCE_TYPE(element, packet_source_get_type())) return nullptr;
  return *Self(element)->queue;
}

}  // namespace streamserver
