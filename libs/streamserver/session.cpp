// Publish sessions: one media factory per stream name; every client that plays the stream gets a
// pipeline of its own (appsrc ! parser ! payloader), which the session feeds from WriteVideo.
#include <algorithm>

#include "common/annexb.h"
#include "common/format.h"
#include "common/log.h"
#include "libs/streamserver/internal.h"

namespace streamserver {
namespace {

// Pipelines of the two codecs. The payloaders add no parameter sets of their own: they would put
// them before every slice of a key picture, and a client's parser then cuts the picture into as
// many pictures with one time stamp. The encoder writes the sets before every key picture, and a
// client's first picture gets them prepended when it comes without (Write below).
constexpr const char* kH264Launch = "( appsrc name=src ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )";
constexpr const char* kH265Launch = "( appsrc name=src ! h265parse ! rtph265pay name=pay0 pt=98 config-interval=0 )";
constexpr const char* kH264Caps = "video/x-h264,stream-format=byte-stream,alignment=au";
constexpr const char* kH265Caps = "video/x-h265,stream-format=byte-stream,alignment=au";

// An access unit delimiter after every unit: a client's parser closes a unit only when the next
// one starts, so without it every picture waits one frame period in the client. The delimiter
// opens the next unit, which is where the stream allows it. H.264: primary_pic_type 7 (any
// slice); H.265: AUD_NUT 35, pic_type 2 (any slice).
constexpr uint8_t kH264Aud[] = {0, 0, 0, 1, 0x09, 0xF0};
constexpr uint8_t kH265Aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

constexpr int kH264AudType = 9;
constexpr int kH265AudType = 35;

// The unit without a delimiter of its own at its head: the one appended after the previous
// unit opens it already, and two in a row would make an empty unit between them.
std::span<const uint8_t> WithoutLeadingAud(std::span<const uint8_t> au, videopacket::Codec codec) {
  const size_t code = common::FindStartCode(au);
  if (code >= au.size()) return au;
  const int type = common::NalType(au.subspan(code + common::kStartCodeBytes), codec);
  if (type != (codec == videopacket::Codec::kH264 ? kH264AudType : kH265AudType)) return au;
  size_t next = common::FindStartCode(au, code + common::kStartCodeBytes);
  if (next >= au.size()) return au;           // nothing but the delimiter: left as it came
  if (next > 0 && au[next - 1] == 0) --next;  // keep the four-byte form
  return au.subspan(next);
}

using WeakState = std::weak_ptr<SessionState>;

void FreeWeakState(gpointer data, GClosure*) { delete static_cast<WeakState*>(data); }

void OnUnprepared(GstRTSPMedia* media, gpointer data) {
  if (auto state = static_cast<WeakState*>(data)->lock()) state->Detach(media);
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  auto state = static_cast<WeakState*>(data)->lock();
  if (!state || !state->Attach(media)) {
    // The session went while the client was being set up: it gets no stream.
    GstElement* bin = gst_rtsp_media_get_element(media);
    if (GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src")) {
      gst_app_src_end_of_stream(GST_APP_SRC(src));
      gst_object_unref(src);
    }
    gst_object_unref(bin);
    return;
  }
  g_signal_connect_data(media, "unprepared", G_CALLBACK(OnUnprepared), new WeakState(state), FreeWeakState,
                        GConnectFlags(0));
}

void Release(std::vector<Client>& clients) {
  for (Client& c : clients) {
    gst_object_unref(c.src);
    g_object_unref(c.media);
  }
  clients.clear();
}

}  // namespace

GstRTSPMediaFactory* MakeFactory(const std::shared_ptr<SessionState>& state, const Config& config) {
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  int protocols = 0;
  if (config.rtspUdp) protocols |= GST_RTSP_LOWER_TRANS_UDP;
  if (config.rtspTcp) protocols |= GST_RTSP_LOWER_TRANS_TCP;
  gst_rtsp_media_factory_set_protocols(factory, GstRTSPLowerTrans(protocols));
  // The launch line waits for the first packet, which says the codec; until then the stream is
  // not mounted and clients are answered "404 Not Found".
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(OnMediaConfigure), new WeakState(state), FreeWeakState,
                        GConnectFlags(0));
  return factory;
}

SessionState::~SessionState() {
  Release(clients);
  if (factory) g_object_unref(factory);
}

bool SessionState::Attach(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  gst_object_unref(bin);
  if (!src) return false;
  std::unique_lock lock(mu);
  if (disposed || payloadType == 0) {
    lock.unlock();
    gst_object_unref(src);
    return false;
  }
  GstCaps* caps = gst_caps_from_string(codec == videopacket::Codec::kH264 ? kH264Caps : kH265Caps);
  // Live, time-stamped by us, never blocking the publisher: the queue is watched by the gate.
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
               "max-bytes", static_cast<guint64>(core->config.clientQueueBytes), nullptr);
  gst_caps_unref(caps);
  clients.push_back({GST_RTSP_MEDIA(g_object_ref(media)), GST_APP_SRC(src), ClientGate(core->config.clientQueueBytes)});
  LOGF("stream server: \"%s\": a client joins (%zu watching)", name.c_str(), clients.size());
  return true;
}

void SessionState::Detach(GstRTSPMedia* media) {
  std::vector<Client> gone;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.media == media; });
    if (it == clients.end()) return;
    droppedByGone += it->gate.Dropped();
    gone.push_back(std::move(*it));
    clients.erase(it);
    LOGF("stream server: \"%s\": a client leaves (%zu watching)", name.c_str(), clients.size());
  }
  Release(gone);
}

std::string SessionState::Write(int type, int64_t timestampMs, std::span<const uint8_t> au) {
  if (type != kPayloadH264 && type != kPayloadH265) {
    return common::Sprintf("stream server: payload type %d is neither H.264 (96) nor H.265 (98)", type);
  }
  if (au.empty()) return "stream server: empty access unit";

  std::lock_guard lock(mu);
  if (disposed) return "stream server: session \"" + name + "\" is disposed";
  if (payloadType == 0) {
    payloadType = type;
    codec = type == kPayloadH264 ? videopacket::Codec::kH264 : videopacket::Codec::kH265;
    gst_rtsp_media_factory_set_launch(factory, type == kPayloadH264 ? kH264Launch : kH265Launch);
    // Found by clients from now on; the mount points hold a reference of their own.
    gst_rtsp_mount_points_add_factory(core->mounts, path.c_str(), GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
    mounted.notify_all();
  } else if (type != payloadType) {
    return common::Sprintf("stream server: session \"%s\" carries payload type %d, not %d", name.c_str(), payloadType,
                           type);
  }
  ++stats.packets;
  const int64_t ms = timeline.Next(timestampMs);
  au = WithoutLeadingAud(au, codec);
  videopacket::AccessUnitHead head = videopacket::ReadHead(au, codec);
  const bool key = head.key;
  const bool carriesSets = !head.parameterSets.empty();
  if (carriesSets) parameterSets = std::move(head.parameterSets);

  const std::span<const uint8_t> aud =
      codec == videopacket::Codec::kH264 ? std::span<const uint8_t>(kH264Aud) : std::span<const uint8_t>(kH265Aud);
  // The unit, after `prefix` when one is given, and the delimiter, in one new buffer.
  const auto unitBuffer = [&](std::span<const uint8_t> prefix) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, prefix.size() + au.size() + aud.size(), nullptr);
    gst_buffer_fill(b, 0, prefix.data(), prefix.size());
    gst_buffer_fill(b, prefix.size(), au.data(), au.size());
    gst_buffer_fill(b, prefix.size() + au.size(), aud.data(), aud.size());
    return b;
  };
  GstBuffer* shared = nullptr;  // one copy of the bytes for every client
  for (Client& c : clients) {
    const bool first = !c.gate.Started();
    if (!c.gate.Offer(key, gst_app_src_get_current_level_bytes(c.src), au.size())) continue;
    GstBuffer* buf = nullptr;
    if (first && !carriesSets && !parameterSets.empty()) {
      // A first picture without its parameter sets: the client has never seen them.
      buf = unitBuffer(parameterSets);
    } else {
      if (!shared) shared = unitBuffer({});
      buf = gst_buffer_copy(shared);  // shares the bytes, own time stamps
    }
    if (first) c.firstMs = ms;
    GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = static_cast<GstClockTime>(ms - c.firstMs) * GST_MSECOND;
    gst_app_src_push_buffer(c.src, buf);  // a stopping pipeline refuses it: that client is leaving
  }
  if (shared) gst_buffer_unref(shared);
  return {};
}

void SessionState::WaitUntilMounted(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  mounted.wait_for(lock, limit, [this] { return disposed || payloadType != 0; });
}

void SessionState::Dispose() {
  std::vector<Client> gone;
  {
    std::lock_guard lock(mu);
    if (disposed) return;
    disposed = true;
    mounted.notify_all();
    for (const Client& c : clients) droppedByGone += c.gate.Dropped();
    gone.swap(clients);
  }
  core->Unregister(*this);
  std::vector<GstRTSPMedia*> medias;
  for (const Client& c : gone) {
    gst_app_src_end_of_stream(c.src);
    medias.push_back(c.media);
  }
  if (!medias.empty()) core->CloseClientsOf(medias);
  Release(gone);
  LOGF("stream server: \"%s\" disposed", name.c_str());
}

Session::Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
Session::~Session() { state_->Dispose(); }

const std::string& Session::name() const { return state_->name; }

std::string Session::WriteVideo(int payloadType, int64_t timestampMs, std::span<const uint8_t> accessUnit) {
  return state_->Write(payloadType, timestampMs, accessUnit);
}

void Session::Dispose() { state_->Dispose(); }

SessionStats Session::Stats() const {
  std::lock_guard lock(state_->mu);
  SessionStats s = state_->stats;
  s.clients = state_->clients.size();
  s.droppedPackets = state_->droppedByGone;
  for (const Client& c : state_->clients) s.droppedPackets += c.gate.Dropped();
  s.discontinuities = state_->timeline.Discontinuities();
  return s;
}

}  // namespace streamserver
