// The server: GStreamer's RTSP server on a main context of its own, driven by Run.
#include <gst/gst.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/device_file.h"
#include "common/format.h"
#include "common/log.h"
#include "libs/streamserver/internal.h"
#include "libs/streamserver/packet_source.h"

namespace streamserver {
namespace {

constexpr guint kTickSeconds = 2;
constexpr int kListenBacklog = 1024;

// The room of the connection limit kept for the local host (the payload's own programs), which
// a flood from the LAN cannot take: an eighth, one at least when there are two.
size_t LocalRoom(size_t maxOpen) { return maxOpen < 2 ? 0 : std::max<size_t>(1, maxOpen / 8); }

bool NameIsUsable(std::string_view name) {
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7F || c == '?' || c == '#') return false;
  }
  return true;
}

// A configuration is a few hundred bytes; a FIFO or a link planted at its place is refused.
constexpr size_t kMaxConfigBytes = 1 << 20;

std::string ReadFile(const std::string& path, bool* ok) {
  std::optional<std::string> text = common::ReadRegularFile(path, kMaxConfigBytes);
  *ok = text.has_value();
  return text.value_or(std::string());
}

gboolean OnTick(gpointer data) {
  static_cast<ServerCore*>(data)->Tick();
  return G_SOURCE_CONTINUE;
}

// Filters of CloseClientsOf: find whether a client plays one of the medias.
struct CloseSearch {
  const std::vector<GstRTSPMedia*>* medias;
  bool found = false;
};

GstRTSPFilterResult MediaFilter(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data) {
  auto* search = static_cast<CloseSearch*>(data);
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(sessionMedia);
  for (GstRTSPMedia* m : *search->medias) search->found = search->found || m == media;
  return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult SessionFilter(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
  gst_rtsp_session_filter(session, MediaFilter, data);
  return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult ClientFilter(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* search = static_cast<CloseSearch*>(data);
  search->found = false;
  gst_rtsp_client_session_filter(client, SessionFilter, data);
  return search->found ? GST_RTSP_FILTER_REF : GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult EveryClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REF; }

// Each client connection is served on a task of its own, and closing it from another task races
// with that task reading it (the connection's reader then spins on a closed stream). So a client
// is closed on its own task: the main context its requests are dispatched on, remembered from
// its first DESCRIBE or SETUP.
constexpr const char* kClientContext = "payload-client-context";

void RememberContext(GstRTSPClient* client, GstRTSPContext*, gpointer) {
  if (g_object_get_data(G_OBJECT(client), kClientContext)) return;
  GSource* dispatching = g_main_current_source();
  GMainContext* context = dispatching ? g_source_get_context(dispatching) : nullptr;
  if (!context) return;
  g_object_set_data_full(G_OBJECT(client), kClientContext, g_main_context_ref(context),
                         reinterpret_cast<GDestroyNotify>(g_main_context_unref));
}

gboolean CloseNow(gpointer client) {
  gst_rtsp_client_close(static_cast<GstRTSPClient*>(client));
  return G_SOURCE_REMOVE;
}

// Closes the clients of a list made by a filter with references, and frees the list. A client
// that never asked for a stream has no task remembered and plays nothing: it is left alone.
void CloseOnTheirTasks(GList* clients) {
  for (GList* item = clients; item; item = item->next) {
    auto* client = static_cast<GstRTSPClient*>(item->data);
    auto* context = static_cast<GMainContext*>(g_object_get_data(G_OBJECT(client), kClientContext));
    if (context)
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, CloseNow, g_object_ref(client), g_object_unref);
  }
  g_list_free_full(clients, g_object_unref);
}

// What a client's signal handlers know of it; lives as long as the client object. Its
// handlers all run on the client's own task; the lock is for safety should that change.
struct ClientTicket {
  using Clock = common::ConnectionBudget::Clock;
  std::shared_ptr<Admissions> admissions;
  common::ConnectionBudget::Id id = 0;
  std::mutex mu;
  Clock::time_point idleSince;  // what the budget counts idleness from, less the time handled
  Clock::time_point handledFrom;
  GstRTSPMethod method = GST_RTSP_INVALID;
  bool handling = false;  // a whole request has arrived and is not answered yet
  bool playing = false;
};

// A connection counts as idle until it has a playing session: requests alone (one OPTIONS, a
// DESCRIBE) cost nothing to send, so answered ones do not keep a connection from the idle
// time-out or from eviction. The time the server spends on a request that has arrived (media
// set-up, the wait for a stream's first packet) is the server's, not the client's: the
// connection is busy from the request's arrival to its answer, and that time is not counted as
// idle. Pausing or tearing down makes it idle again.
GstRTSPStatusCode OnRequestArrived(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  auto* t = static_cast<ClientTicket*>(data);
  std::lock_guard lock(t->mu);
  if (t->handling) return GST_RTSP_STS_OK;
  t->handling = true;
  t->handledFrom = ClientTicket::Clock::now();
  t->method = ctx ? ctx->method : GST_RTSP_INVALID;
  t->admissions->Active(t->id, t->handledFrom);
  return GST_RTSP_STS_OK;
}

// Every answer passes here, failed requests' too, so none leaves its connection busy.
void OnAnswer(GstRTSPClient*, gpointer, GstRTSPMessage* message, gpointer data) {
  if (message == nullptr || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE) return;
  auto* t = static_cast<ClientTicket*>(data);
  std::lock_guard lock(t->mu);
  if (!t->handling) return;
  t->handling = false;
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  gst_rtsp_message_parse_response(message, &code, nullptr, nullptr);
  // A PLAY answered with success is followed by play-request once the media plays.
  if (t->method == GST_RTSP_PLAY && code >= 200 && code < 300) t->playing = true;
  if (t->playing) return;
  t->idleSince += ClientTicket::Clock::now() - t->handledFrom;
  t->admissions->Waiting(t->id, t->idleSince);
}

void OnClientPlay(GstRTSPClient*, GstRTSPContext*, gpointer data) {
  auto* t = static_cast<ClientTicket*>(data);
  std::lock_guard lock(t->mu);
  t->playing = true;
  t->admissions->Active(t->id, ClientTicket::Clock::now());
}

void OnClientStopsPlaying(GstRTSPClient*, GstRTSPContext*, gpointer data) {
  auto* t = static_cast<ClientTicket*>(data);
  std::lock_guard lock(t->mu);
  const ClientTicket::Clock::time_point now = ClientTicket::Clock::now();
  t->playing = false;
  t->idleSince = now;
  if (t->handling) {
    t->handledFrom = now;  // idle from the answer on
  } else {
    t->admissions->Waiting(t->id, now);
  }
}

void OnClientClosed(GstRTSPClient*, gpointer data) {
  auto* t = static_cast<ClientTicket*>(data);
  t->admissions->Closed(t->id);
}

// Counts the client against the listener's budget; false when it was refused (its connection
// is then already shut down). Connected before any other request handler, so a request is
// counted from its arrival, before its own handling begins.
bool Admit(const std::shared_ptr<Admissions>& admissions, GstRTSPClient* client) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  if (!connection) return true;
  auto* ticket = new ClientTicket{};
  ticket->admissions = admissions;
  ticket->id = admissions->nextId.fetch_add(1);
  ticket->idleSince = ClientTicket::Clock::now();
  g_object_set_data_full(G_OBJECT(client), "payload-client-ticket", ticket,
                         [](gpointer t) { delete static_cast<ClientTicket*>(t); });
  for (const char* arrived : {"pre-options-request", "pre-describe-request", "pre-setup-request", "pre-play-request",
                              "pre-pause-request", "pre-teardown-request", "pre-get-parameter-request",
                              "pre-set-parameter-request", "pre-announce-request", "pre-record-request"}) {
    g_signal_connect(client, arrived, G_CALLBACK(OnRequestArrived), ticket);
  }
  g_signal_connect(client, "send-message", G_CALLBACK(OnAnswer), ticket);
  g_signal_connect(client, "play-request", G_CALLBACK(OnClientPlay), ticket);
  g_signal_connect(client, "pause-request", G_CALLBACK(OnClientStopsPlaying), ticket);
  g_signal_connect(client, "teardown-request", G_CALLBACK(OnClientStopsPlaying), ticket);
  g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), ticket);
  const char* ip = gst_rtsp_connection_get_ip(connection);
  return admissions->Admit(ticket->id, gst_rtsp_connection_get_read_socket(connection), ip ? ip : "",
                           ticket->idleSince);
}

// How long a client asking for a stream that is open but not yet fed waits for its first packet
// (the publisher starts at a key frame: one group of pictures at most).
constexpr std::chrono::milliseconds kFirstPacketWait{5000};

// Runs on the client's own task (one per connection), so the wait holds up nobody else.
GstRTSPStatusCode OnPreDescribe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  if (ctx == nullptr || ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_OK;
  auto* core = static_cast<ServerCore*>(data);
  const std::string path = ctx->uri->abspath;
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(core->mu);
    for (const auto& [name, weak] : core->sessions) {
      std::shared_ptr<SessionState> s = weak.lock();
      if (s && s->path == path) state = std::move(s);
    }
  }
  if (state) state->WaitUntilMounted(kFirstPacketWait);
  return GST_RTSP_STS_OK;
}

// A client whose connection cannot take more waits, rather than losing RTP packets at random in
// its connection's backlog: its own queue then fills and loses whole access units, resuming at
// a key frame (see ClientGate).
void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  if (!Admit(static_cast<const ServerCore*>(data)->admissions, client)) return;
  g_object_set(client, "drop-backlog", FALSE, nullptr);
  g_signal_connect(client, "describe-request", G_CALLBACK(RememberContext), nullptr);
  g_signal_connect(client, "setup-request", G_CALLBACK(RememberContext), nullptr);
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(OnPreDescribe), data);
  const int sendBuffer = static_cast<const ServerCore*>(data)->config.rtspTcpSendBufferBytes;
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  if (sendBuffer > 0 && connection) {
    g_socket_set_option(gst_rtsp_connection_get_write_socket(connection), SOL_SOCKET, SO_SNDBUF, sendBuffer, nullptr);
  }
}

}  // namespace

Admissions::~Admissions() {
  for (auto& [id, socket] : sockets) g_object_unref(socket);
}

void Admissions::ShutDown(common::ConnectionBudget::Id id, GSocket* socket) {
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  closing.insert(id);
  ++shutDown;
}

void Admissions::ShutDownAdmitted(const std::vector<common::ConnectionBudget::Id>& ids) {
  for (common::ConnectionBudget::Id gone : ids) {
    auto it = sockets.find(gone);
    if (it == sockets.end()) continue;
    ShutDown(gone, it->second);
    g_object_unref(it->second);
    sockets.erase(it);
  }
}

bool Admissions::HasRoom() {
  const size_t open = budget.Open();
  std::lock_guard lock(mu);
  if (open + closing.size() < 2 * budget.limits().maxOpen) return true;
  ++refused;
  return false;
}

bool Admissions::Admit(common::ConnectionBudget::Id id, GSocket* socket, const std::string& peer,
                       common::ConnectionBudget::Clock::time_point now) {
  common::ConnectionBudget::Admission a = budget.Admit(id, peer, now);
  std::lock_guard lock(mu);
  ShutDownAdmitted(a.close);
  if (!a.accepted) {
    if (socket) ShutDown(id, socket);
    return false;
  }
  if (socket) sockets.emplace(id, G_SOCKET(g_object_ref(socket)));
  return true;
}

void Admissions::Closed(common::ConnectionBudget::Id id) {
  budget.Closed(id);
  std::lock_guard lock(mu);
  closing.erase(id);
  auto it = sockets.find(id);
  if (it == sockets.end()) return;
  g_object_unref(it->second);
  sockets.erase(it);
}

void Admissions::Tick() {
  std::vector<common::ConnectionBudget::Id> expired = budget.Expired(common::ConnectionBudget::Clock::now());
  std::lock_guard lock(mu);
  for (common::ConnectionBudget::Id id : expired) {
    auto it = sockets.find(id);
    if (it == sockets.end()) continue;
    ShutDown(id, it->second);
    g_object_unref(it->second);
    sockets.erase(it);
  }
  if (shutDown > 0 || refused > 0) {
    LOGF(
        "stream server: %llu rtsp connections shut down and %llu refused (not playing in time, or over the "
        "limit of %zu)",
        static_cast<unsigned long long>(shutDown), static_cast<unsigned long long>(refused), budget.limits().maxOpen);
    shutDown = 0;
    refused = 0;
  }
}

// The server type whose client factory asks the budget first. A connection refused there is
// freed by GStreamer on the accepting task itself, before any client task watches it.
struct BudgetedServer {
  GstRTSPServer parent;
};
struct BudgetedServerClass {
  GstRTSPServerClass parent_class;
};
G_DEFINE_TYPE(BudgetedServer, budgeted_server, GST_TYPE_RTSP_SERVER)

constexpr const char* kAdmissionsKey = "payload-admissions";

GstRTSPClient* BudgetedCreateClient(GstRTSPServer* server) {
  auto* admissions = static_cast<Admissions*>(g_object_get_data(G_OBJECT(server), kAdmissionsKey));
  if (admissions && !admissions->HasRoom()) return nullptr;
  return GST_RTSP_SERVER_CLASS(budgeted_server_parent_class)->create_client(server);
}

static void budgeted_server_class_init(BudgetedServerClass* klass) {
  GST_RTSP_SERVER_CLASS(klass)->create_client = BudgetedCreateClient;
}
static void budgeted_server_init(BudgetedServer*) {}

GstRTSPServer* NewBudgetedServer(Admissions* admissions) {
  auto* server = GST_RTSP_SERVER(g_object_new(budgeted_server_get_type(), nullptr));
  g_object_set_data(G_OBJECT(server), kAdmissionsKey, admissions);
  return server;
}

ServerCore::~ServerCore() {
  if (server) CloseOnTheirTasks(gst_rtsp_server_client_filter(server, EveryClient, nullptr));
  if (tick) {
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  if (listen) {
    g_source_destroy(listen);
    g_source_unref(listen);
  }
  if (mounts) g_object_unref(mounts);
  if (server) g_object_unref(server);
  if (loop) g_main_loop_unref(loop);
  if (context) g_main_context_unref(context);
}

void ServerCore::Unregister(const SessionState& state) {
  std::lock_guard lock(mu);
  auto it = sessions.find(state.name);
  if (it == sessions.end() || it->second.lock().get() != &state) return;
  sessions.erase(it);
  if (mounts) gst_rtsp_mount_points_remove_factory(mounts, state.path.c_str());
}

void ServerCore::CloseClientsOf(const std::vector<GstRTSPMedia*>& medias) {
  if (!server) return;
  CloseSearch search{&medias};
  CloseOnTheirTasks(gst_rtsp_server_client_filter(server, ClientFilter, &search));
}

void ServerCore::Tick() {
  if (admissions) admissions->Tick();
  if (GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server)) {
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
  }
}

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { Quit(); }

std::unique_ptr<Server> Server::Create(const Options& options, std::string* error) {
  auto core = std::make_shared<ServerCore>();
  core->configPath = FindConfigFile(options.configSearch);
  if (core->configPath.empty()) {
    std::string list;
    for (const std::string& p : options.configSearch) list += (list.empty() ? "" : ", ") + p;
    *error = "stream server: no configuration file (looked for " + list + ")";
    return nullptr;
  }
  bool readable = false;
  const std::string text = ReadFile(core->configPath, &readable);
  std::string why;
  if (!readable) {
    *error = "stream server: cannot read " + core->configPath;
    return nullptr;
  }
  if (!ParseConfig(text, &core->config, &why)) {
    *error = "stream server: " + core->configPath + ": " + why;
    return nullptr;
  }
  const Config& config = core->config;
  for (const std::string& protocol : config.unavailable) {
    LOGF("stream server: %s is enabled in %s but not available on this build, not served", protocol.c_str(),
         core->configPath.c_str());
  }

  static std::once_flag gstReady;
  std::call_once(gstReady, [] {
    gst_init(nullptr, nullptr);
    RegisterPacketSource();
  });

  core->context = g_main_context_new();
  core->loop = g_main_loop_new(core->context, FALSE);
  common::ConnectionBudget::Limits limits;
  limits.maxOpen = static_cast<size_t>(config.rtspMaxConnections);
  limits.localRoom = LocalRoom(limits.maxOpen);
  limits.idleTimeout = std::chrono::seconds(config.rtspFirstRequestTimeoutS);
  core->admissions = std::make_shared<Admissions>(limits);
  core->waker = std::make_unique<Waker>();
  core->server = NewBudgetedServer(core->admissions.get());
  core->mounts = gst_rtsp_server_get_mount_points(core->server);
  // A task per client connection up to a bound, so a slow client holds up few others; beyond
  // it clients share the tasks, and the connection budget bounds how many there are.
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(core->server);
  gst_rtsp_thread_pool_set_max_threads(pool, config.rtspMaxThreads);
  g_object_unref(pool);
  g_signal_connect(core->server, "client-connected", G_CALLBACK(OnClientConnected), core.get());

  if (config.rtspEnabled) {
    gst_rtsp_server_set_address(core->server, config.listenAddress.c_str());
    gst_rtsp_server_set_service(core->server, std::to_string(config.rtspPort).c_str());
    // GStreamer's backlog of 5 makes the kernel drop connection requests during any burst, and
    // a dropped request is retried only a second later: a flood would delay every client by
    // seconds.
    gst_rtsp_server_set_backlog(core->server, kListenBacklog);
    GError* gerr = nullptr;
    core->listen = gst_rtsp_server_create_source(core->server, nullptr, &gerr);
    if (!core->listen) {
      *error = common::Sprintf("stream server: cannot listen on %s:%d: %s", config.listenAddress.c_str(),
                               config.rtspPort, gerr ? gerr->message : "unknown error");
      g_clear_error(&gerr);
      return nullptr;
    }
    g_source_attach(core->listen, core->context);
    core->rtspPort = gst_rtsp_server_get_bound_port(core->server);
    LOGF("stream server: rtsp on %s:%d (%s%s%s)", config.listenAddress.c_str(), core->rtspPort,
         config.rtspUdp ? "udp" : "", config.rtspUdp && config.rtspTcp ? ", " : "", config.rtspTcp ? "tcp" : "");
  }
  core->tick = g_timeout_source_new_seconds(kTickSeconds);
  g_source_set_callback(core->tick, OnTick, core.get(), nullptr);
  g_source_attach(core->tick, core->context);
  error->clear();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

std::string Server::Run() {
  if (core_->ran.exchange(true)) return "stream server: the run loop was already started";
  g_main_context_push_thread_default(core_->context);
  g_main_loop_run(core_->loop);
  g_main_context_pop_thread_default(core_->context);
  return "stream server: run loop stopped";
}

void Server::Quit() {
  // Through the loop itself: a quit before the loop has started would otherwise be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      core_->loop, nullptr);
  g_source_attach(quit, core_->context);
  g_source_unref(quit);
}

int Server::RtspPort() const { return core_->rtspPort; }
const Config& Server::config() const { return core_->config; }
const std::string& Server::configPath() const { return core_->configPath; }

std::unique_ptr<Session> Server::OpenSession(std::string_view name, std::string* error) {
  if (!NameIsUsable(name)) {
    *error = "stream server: unusable stream name \"" + std::string(name) + "\"";
    return nullptr;
  }
  auto state = std::make_shared<SessionState>();
  state->core = core_;
  state->name = std::string(name);
  state->path = "/" + state->name;
  state->factory = MakeFactory(state, core_->config);
  {
    std::lock_guard lock(core_->mu);
    auto [it, added] = core_->sessions.try_emplace(state->name, state);
    if (!added) {
      if (!it->second.expired()) {
        *error = "stream server: stream \"" + state->name + "\" is already published";
        state->disposed = true;
        return nullptr;
      }
      it->second = state;
    }
  }
  LOGF("stream server: \"%s\" opened", state->name.c_str());
  error->clear();
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

}  // namespace streamserver
