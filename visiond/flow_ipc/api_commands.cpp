// Command paths: one operation of a channel's pipeline or of the manager each.
#include <unistd.h>

#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "visiond/ax/ax/query.h"
#include "visiond/flow_ipc/api_routes.h"

namespace flow_ipc::api {
namespace {

using ax::GetQueryParam;

// A handler that runs one pipeline operation with the values its query gives.
template <class F>
void OnChannel(Context& ctx, http::Request& req, http::Response& res, F op) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  // Channel has already answered the request when it returns null, so op is skipped and no second
  // reply is sent.
  if (p == nullptr) return;
  Reply(req, res, op(*p, q));
}

void SetZoom(Context& ctx, http::Request& req, http::Response& res) {
  // Like the setters below, this passes a fallback when the query lacks the value: a request
  // without "zoom" still calls SetZoom, with 1.0.
  OnChannel(ctx, req, res,
            [](Pipeline& p, const ax::QueryValues& q) { return p.SetZoom(GetQueryParam(q, "zoom", 1.0).value); });
}

void SetSize(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    // A missing side falls back to the source's size, not to the size now in use: with a 3840x2160
    // source, "width=1280" alone asks for 1280x2160.
    return p.SetSize(GetQueryParam(q, "width", p.SrcWidth()).value, GetQueryParam(q, "height", p.SrcHeight()).value);
  });
}

void SetType(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res,
            [](Pipeline& p, const ax::QueryValues& q) { return p.SetType(GetQueryParam(q, "type", "h264").value); });
}

void SetBitrate(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    return p.SetBitrate(GetQueryParam(q, "bitrate", 1024).value);
  });
}

void SetFps(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    const int fps = GetQueryParam(q, "fps", 30).value;
    // One rate, two targets: "sns" picks which of the two setters gets it, and a single request
    // never calls both.
    return GetQueryParam(q, "sns", false).value ? p.SetSnsFps(fps) : p.SetFps(fps);
  });
}

void SetRc(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res,
            [](Pipeline& p, const ax::QueryValues& q) { return p.SetRc(GetQueryParam(q, "rc", "cbr").value); });
}

void SetDewarp(Context& ctx, http::Request& req, http::Response& res) {
  // Leaving the value out counts as false, so a bare /set_dewarp asks for dewarp off; the night,
  // upside-down and info setters work the same way.
  OnChannel(ctx, req, res,
            [](Pipeline& p, const ax::QueryValues& q) { return p.SetDewarp(GetQueryParam(q, "dewarp", false).value); });
}

void SetPipMode(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res,
            [](Pipeline& p, const ax::QueryValues& q) { return p.SetPipMode(GetQueryParam(q, "pip_mode", 0).value); });
}

void SetUpsideDown(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    return p.SetUpsideDown(GetQueryParam(q, "upsidedown", false).value);
  });
}

void SetNightMode(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    return p.SetNightMode(GetQueryParam(q, "night", false).value);
  });
}

void SetInfoOsd(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    return p.SetInfoOsd(GetQueryParam(q, "enable", false).value);
  });
}

void SetIntegrationTime(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    return p.SetIntegrationTime(GetQueryParam(q, "duration", 30).value);
  });
}

// Doesn't go through OnChannel, because success answers with the JPEG itself and not with an empty
// 200.
void TakePhoto(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  const int tries = GetQueryParam(q, "try", 1).value;
  // Each try may wait 100 ms with the pipeline's photo lock held.
  if (tries > kMaxPhotoTries) return Fail(req, res, ax::Errorf("try %d: at most %d", tries, kMaxPhotoTries));
  ax::Result<std::vector<uint8_t>> jpeg = p->Takephoto(tries);
  if (!jpeg.ok()) return Fail(req, res, jpeg.error());
  // The card is checked after the photo is taken: with "save" set and no card the client gets a
  // 400 and no picture.
  if (GetQueryParam(q, "save", false).value) {
    if (!ctx.manager.SdCardAvailable()) return Fail(req, res, ax::Error("sdcard not available"));
    // The reply does not wait for the card.
    auto copy = std::make_shared<const std::vector<uint8_t>>(*jpeg);
    // std::thread throws std::system_error when no thread can be started. Caught here, that costs
    // only the saved copy, and the client still gets its picture.
    try {
      // The thread is detached and may outlive this handler, so it captures only the shared copy,
      // which it keeps alive, and nothing of ctx, req, res or jpeg. A failed save can only be
      // logged, since the reply doesn't wait for it.
      std::thread([copy] {
        ax::Result<std::string> saved = SavePhoto(*copy);
        if (!saved.ok()) LOGF("save photo: %s", saved.error().c_str());
        Sync();
      }).detach();
    } catch (const std::system_error& e) {
      LOGF("save photo: no task: %s", e.what());
    }
  }
  // The length is given explicitly because JPEG data may contain zero bytes.
  res.Send(200, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()), "image/jpeg");
}

void StartRecord(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  // OnChannel's op has no access to the manager, so the look-up is written out here. It comes
  // first: a request with a bad channel and no card is answered "no chn".
  if (!ctx.manager.SdCardAvailable()) return Fail(req, res, ax::Error("sdcard not available"));
  Reply(req, res, p->StartRecord());
}

void StopRecord(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues&) {
    // The result is held until Sync returns, so the client hears of the stop only after the flush.
    ax::Error err = p.StopRecord();
    Sync();  // whatever the result
    return err;
  });
}

void IsRecording(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  ax::Result<int> seconds = p->IsRecording();
  if (!seconds.ok()) return Fail(req, res, seconds.error());
  // The body is the bare number: a result of 42 is sent as "42".
  res.Send(200, std::to_string(*seconds), "text/plain");
}

void SaveConfig(Context& ctx, http::Request& req, http::Response& res) {
  // Acts on the manager as a whole, so "chn" is not read. The flush comes before the reply here
  // too.
  ax::Error err = ctx.manager.SaveConfig();
  Sync();  // whatever the result
  Reply(req, res, err);
}

void StartTracking(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues& q) {
    // Each value falls back on its own: "x=0.25" alone calls StartTracking(0.25, 0.5, 200, 200).
    return p.StartTracking(GetQueryParam(q, "x", 0.5).value, GetQueryParam(q, "y", 0.5).value,
                           GetQueryParam(q, "w", 200).value, GetQueryParam(q, "h", 200).value);
  });
}

void StopTracking(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues&) { return p.StopTracking(); });
}

void GetSnsTemp(Context& ctx, http::Request& req, http::Response& res) {
  const ax::QueryValues q = Query(req);
  Pipeline* p = Channel(ctx, q, req, res);
  if (p == nullptr) return;
  ax::Result<int> temp = p->GetSnsTemp();
  if (!temp.ok()) return Fail(req, res, temp.error());
  res.Send(200, std::to_string(*temp));
}

void StartDetect(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues&) { return p.StartDetect(); });
}

void StopDetect(Context& ctx, http::Request& req, http::Response& res) {
  OnChannel(ctx, req, res, [](Pipeline& p, const ax::QueryValues&) { return p.StopDetect(); });
}

// A handler is reachable only through its row here, so a new command needs both.
constexpr Route kRoutes[] = {
    {"/set_zoom", SetZoom},
    {"/set_size", SetSize},
    {"/set_type", SetType},
    {"/set_bitrate", SetBitrate},
    {"/set_fps", SetFps},
    {"/set_rc", SetRc},
    {"/set_dewarp", SetDewarp},
    {"/set_pip_mode", SetPipMode},
    {"/set_upsidedown", SetUpsideDown},
    {"/set_night_mode", SetNightMode},
    {"/set_info_osd", SetInfoOsd},
    {"/set_integration_time", SetIntegrationTime},
    {"/takephoto", TakePhoto},
    {"/start_record", StartRecord},
    {"/stop_record", StopRecord},
    {"/is_recording", IsRecording},
    {"/save_config", SaveConfig},
    {"/start_tracking", StartTracking},
    {"/stop_tracking", StopTracking},
    {"/get_sns_temp", GetSnsTemp},
    {"/start_detect", StartDetect},
    {"/stop_detect", StopDetect},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Route> CommandRoutes() { return kRoutes; }

// Parses again on each call, so handlers that read several values keep the result.
ax::QueryValues Query(const http::Request& req) { return ax::ParseQuery(req.rawQuery); }

void Ok(http::Response& res) { res.Send(200, {}); }

// Each failure sent through here is a 400 with the error's text as body. The log line has the path
// without its query.
void Fail(const http::Request& req, http::Response& res, const ax::Error& err) {
  LOGF("%s: %s", req.path.c_str(), err.c_str());
  res.Send(400, err.str());
}

void Reply(const http::Request& req, http::Response& res, const ax::Error& err) {
  // An ax::Error tests true when it holds a failure, the opposite sense of a Result's ok().
  if (err) return Fail(req, res, err);
  Ok(res);
}

// Without "chn" the request goes to channel 0. On null the 400 is already sent, so the caller must
// return without replying.
Pipeline* Channel(Context& ctx, const ax::QueryValues& query, const http::Request& req, http::Response& res) {
  Pipeline* p = ctx.manager.Get(GetQueryParam(query, "chn", 0).value);
  if (p == nullptr) Fail(req, res, ax::Error("no chn"));
  return p;
}

// sync() covers all mounted file systems, not just the card, so the caller may wait for unrelated
// writes as well.
void Sync() { ::sync(); }

}  // namespace flow_ipc::api
