// The three streamed replies: tracking state lines, AE reports and AF reports. Each handler
// registers a queue of its own with the pipeline and writes every item as one chunk the moment
// it arrives, until its queue is closed or its client leaves (looked at every quarter second,
// so a client that leaves an idle stream is noticed well within a second).
#include <chrono>

#include "common/log.h"
#include "visiond/ax/ax/query.h"
#include "visiond/flow_ipc/api_routes.h"

namespace flow_ipc::api {
namespace {

using namespace std::chrono_literals;
using ax::GetQueryParam;

constexpr auto kClientCheck = 250ms;

enum class StreamEnd { QueueClosed, ClientGone };

StreamEnd Pump(node::TextQueue& queue, http::Response& res) {
  for (;;) {
    std::optional<std::string> item = queue.RecvFor(kClientCheck);
    if (item) {
      if (!res.Write(*item)) return StreamEnd::ClientGone;
      continue;
    }
    if (queue.Closed()) return StreamEnd::QueueClosed;
    if (res.PeerGone()) return StreamEnd::ClientGone;
  }
}

ax::Error CheckFreq(int freq) {
  if (freq < 1 || freq > kMaxReportFreq) return ax::Errorf("freq %d: must be 1 to %d", freq, kMaxReportFreq);
  return {};
}

void RegisterTracking(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  const int chn = GetQueryParam(q, "chn", 0).value;
  // Room for one line: the tracker waits while the line before has not been taken.
  auto queue = std::make_shared<node::TextQueue>(1);
  const TrackingStreams::RegisterFn reg = [p](std::shared_ptr<node::TextQueue> q) {
    return p->RegisterTracking(std::move(q));
  };
  ax::Result<uint64_t> token = ctx.tracking.Register(chn, reg, queue);
  if (!token.ok()) return Fail(req, res, token.error());
  res.Begin(200, -1);
  Pump(*queue, res);
  ctx.tracking.End(chn, *token, reg);
  queue->Close();  // a tracker still holding it hands nothing more and never waits on it
}

void RegisterReportAe(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  const int freq = GetQueryParam(q, "freq", 10).value;
  if (ax::Error err = CheckFreq(freq)) return Fail(req, res, err);
  // No room: the producer offers without waiting and stops at the first offer nobody takes.
  auto queue = std::make_shared<node::TextQueue>(0);
  if (ax::Error err = p->RegisterReportAE(queue, freq)) return Fail(req, res, err);
  res.Begin(200, -1);
  Pump(*queue, res);
  queue->Close();
}

void RegisterReportAf(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  const int freq = GetQueryParam(q, "freq", 10).value;
  const int x = GetQueryParam(q, "x", p->SrcWidth() / 8 * 2).value;
  const int y = GetQueryParam(q, "y", p->SrcHeight() / 8 * 2).value;
  const int w = GetQueryParam(q, "w", p->SrcWidth() / 2).value;
  const int h = GetQueryParam(q, "h", p->SrcHeight() / 2).value;
  const int hN = GetQueryParam(q, "hN", 19).value;
  const int vN = GetQueryParam(q, "vN", 11).value;
  const bool raw = GetQueryParam(q, "raw", false).value;
  // Refused before registration, so a bad request leaves a running AF stream alone (the source
  // processor checks the window and grid before it replaces one).
  if (ax::Error err = CheckFreq(freq)) return Fail(req, res, err);
  if (hN < 1 || vN < 1) return Fail(req, res, ax::Errorf("AF grid %d x %d: both counts must be at least 1", hN, vN));
  auto queue = std::make_shared<node::TextQueue>(0);
  if (ax::Error err = p->RegisterReportAF(queue, freq, x, y, w, h, hN, vN, raw)) return Fail(req, res, err);
  res.Begin(200, -1);
  if (Pump(*queue, res) == StreamEnd::ClientGone) {
    // Only our own registration: a newer stream on the channel goes on.
    if (ax::Error err = p->UnRegisterReportAF(queue)) LOGF("%s: %s", req.path.c_str(), err.c_str());
  }
  queue->Close();
}

constexpr Route kRoutes[] = {
    {"/register_tracking", RegisterTracking},
    {"/register_report_ae", RegisterReportAe},
    {"/register_report_af", RegisterReportAf},
};

}  // namespace

std::span<const Route> StreamRoutes() { return kRoutes; }

TrackingStreams::Slot& TrackingStreams::SlotOf(int chn) {
  std::lock_guard lock(mu_);
  std::unique_ptr<Slot>& s = slots_[chn];
  if (!s) s = std::make_unique<Slot>();
  return *s;
}

ax::Result<uint64_t> TrackingStreams::Register(int chn, const RegisterFn& fn, std::shared_ptr<node::TextQueue> queue) {
  Slot& s = SlotOf(chn);
  std::lock_guard lock(s.mu);
  if (ax::Error err = fn(queue)) return err;
  // The older stream's queue is simply no longer fed; it stays open until its client leaves.
  return s.reg.Replace(std::move(queue)).first;
}

void TrackingStreams::End(int chn, uint64_t token, const RegisterFn& fn) {
  Slot& s = SlotOf(chn);
  std::lock_guard lock(s.mu);
  if (!s.reg.Withdraw(token)) return;  // a newer stream holds the tracker now
  if (ax::Error err = fn(nullptr)) LOGF("tracking stream of channel %d: withdraw: %s", chn, err.c_str());
}

}  // namespace flow_ipc::api
