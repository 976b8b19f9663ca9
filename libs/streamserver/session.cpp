// Publish sessions: one media factory per stream name. WriteVideo parses and packetises each
// access unit once, on the publisher's task (Packetiser); every client that plays the stream
// gets a pipeline of its own, whose packet source queues the same packets by reference and
// sends them on the client's own task.
#include <algorithm>

#include "common/annexb.h"
#include "common/format.h"
#include "common/log.h"
#include "libs/streamserver/internal.h"
#include "libs/streamserver/packet_source.h"

namespace streamserver {
namespace {

// A client's pipeline: the stream's packets, made once by the session's packetiser, go in as
// they are, through the element that stands for the payloader.
const std::string& ClientLaunch() {
  static const std::string launch = std::string("( ") + kPacketSourceFactory + " name=pay0 )";
  return launch;
}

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
    if (GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "pay0")) {
      if (std::shared_ptr<PacketQueue> queue = PacketQueueOf(src)) queue->End();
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
  if (fallbackCaps) gst_caps_unref(fallbackCaps);
  if (factory) g_object_unref(factory);
}

bool SessionState::Attach(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "pay0");
  gst_object_unref(bin);
  if (!src) return false;
  std::shared_ptr<PacketQueue> queue = PacketQueueOf(src);
  std::unique_lock lock(mu);
  if (disposed || !packetiser || !queue) {
    lock.unlock();
    gst_object_unref(src);
    return false;
  }
  g_object_set(src, "pt", static_cast<guint>(payloadType), nullptr);
  queue->SetCaps(PacketCaps());
  clients.push_back(
      {GST_RTSP_MEDIA(g_object_ref(media)), src, std::move(queue), ClientGate(core->config.clientQueueBytes)});
  LOGF("stream server: \"%s\": a client joins (%zu watching)", name.c_str(), clients.size());
  return true;
}

GstCaps* SessionState::PacketCaps() const {
  if (GstCaps* caps = packetiser->caps()) return caps;
  // The payloader has not said yet (no picture came): what its packets will be, without the
  // parameter sets, which the client gets in the stream.
  if (!fallbackCaps) {
    fallbackCaps =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, 90000,
                            "encoding-name", G_TYPE_STRING, codec == videopacket::Codec::kH264 ? "H264" : "H265",
                            "payload", G_TYPE_INT, payloadType, nullptr);
  }
  return fallbackCaps;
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
    const videopacket::Codec first = type == kPayloadH264 ? videopacket::Codec::kH264 : videopacket::Codec::kH265;
    std::string error;
    packetiser = Packetiser::Create(first, type, &error);
    if (!packetiser) return error;
    payloadType = type;
    codec = first;
    gst_rtsp_media_factory_set_launch(factory, ClientLaunch().c_str());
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
  std::span<const uint8_t> prefix;
  if (!head.parameterSets.empty()) {
    parameterSets = std::move(head.parameterSets);
  } else if (key) {
    // A key picture without its parameter sets: a client starting here has never seen them.
    prefix = parameterSets;
  }

  const std::span<const uint8_t> aud =
      codec == videopacket::Codec::kH264 ? std::span<const uint8_t>(kH264Aud) : std::span<const uint8_t>(kH265Aud);
  const size_t bytes = prefix.size() + au.size() + aud.size();
  // Who takes the unit; it is packetised only when someone does.
  takers.clear();
  for (Client& c : clients) {
    if (c.gate.Offer(key, c.queue->QueuedBytes(), bytes)) takers.push_back(&c);
  }
  if (takers.empty()) return {};

  GstBuffer* unit = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(unit, 0, prefix.data(), prefix.size());
  gst_buffer_fill(unit, prefix.size(), au.data(), au.size());
  gst_buffer_fill(unit, prefix.size() + au.size(), aud.data(), aud.size());
  GST_BUFFER_PTS(unit) = GST_BUFFER_DTS(unit) = static_cast<GstClockTime>(ms) * GST_MSECOND;
  std::string error;
  GstBufferList* packets = packetiser->Packetise(unit, &error);
  if (!packets) {
    for (Client* c : takers) c->gate.Lose();
    return error;
  }
  if (packetiser->capsChanges() != clientCaps) {
    // New parameter sets: sent to the clients in the stream, and in the SDP of those to come.
    clientCaps = packetiser->capsChanges();
    for (Client& c : clients) c.queue->SetCaps(PacketCaps());
  }
  // The same packets for every client, by reference: each queue holds the unit until its own
  // task has sent it. The publisher wakes one task whatever the number of clients.
  if (gst_buffer_list_length(packets) > 0) {
    for (Client* c : takers) {
      if (!c->queue->Push(packets, bytes)) continue;  // refused by a client that is leaving
      ++c->units;
      toWake.push_back(c->queue);
    }
    if (toWake.size() == 1) {
      toWake.front()->Wake();
      toWake.clear();
    } else if (!toWake.empty()) {
      core->waker->Wake(toWake);
    }
  }
  gst_buffer_list_unref(packets);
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
    c.queue->End();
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
  for (const Client& c : state_->clients) {
    s.droppedPackets += c.gate.Dropped();
    s.perClient.push_back({c.queue->QueuedBytes(), c.units, c.gate.Dropped()});
  }
  s.discontinuities = state_->timeline.Discontinuities();
  return s;
}

}  // namespace streamserver
