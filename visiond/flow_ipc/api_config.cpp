// /get_config and /set_config: the configuration records as JSON, read and decoded in place.
// "chn" below 0 means the whole list (a compact array), otherwise one record (its file text).
#include <nlohmann/json.hpp>
#include <string_view>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/json.h"
#include "visiond/ax/ax/query.h"
#include "visiond/flow_ipc/api_routes.h"

namespace flow_ipc::api {
namespace {

constexpr const char* kJson = "application/json";

void GetConfig(Context& ctx, http::Request& req, http::Response& res) {
  const int chn = ax::GetQueryParam(Query(req), "chn", 0).value;
  const ax::Configs list = ctx.manager.ConfigList();
  if (chn >= static_cast<int>(list.size())) return Fail(req, res, ax::Error("no chn config"));
  if (chn < 0) {
    ax::Result<std::string> text = ax::MarshalConfigs(list, ax::JsonStyle::Compact);
    if (!text.ok()) return Fail(req, res, text.error());
    return res.Send(200, *text, kJson);
  }
  // A record that cannot be written has an empty text form.
  res.Send(200, list[static_cast<size_t>(chn)]->Get().String(), kJson);
}

// The number of elements of a top-level JSON array, counting no further than `limit` + 1, so a
// list longer than a device can have is refused before the parser builds a value per element
// (a megabyte of "{}," would be hundreds of thousands of them). Not an array: 0; the parser
// gives its own error then.
size_t TopLevelElements(std::string_view text, size_t limit) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return 0;
  size_t count = 0;
  size_t depth = 0;
  bool inString = false;
  bool wantElement = true;  // at depth 1, the next non-space byte starts an element
  for (++i; i < text.size() && count <= limit; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (depth == 0) {
      if (c == ']') break;
      if (c == ',') {
        wantElement = true;
        continue;
      }
      if (wantElement) {
        ++count;
        wantElement = false;
      }
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return count;
}

// Decodes `element` into the live record; the first wrong-typed field is answered while the
// others are still applied.
ax::Error DecodeInto(const nlohmann::json& element, ax::SharedConfig& record) {
  return record.Update([&](ax::Config& c) { return ax::DecodeConfig(element, c); });
}

void SetConfig(Context& ctx, http::Request& req, http::Response& res) {
  ax::Result<std::string> body = req.ReadAll(kMaxConfigBodyBytes);
  if (!body.ok()) return Fail(req, res, body.error());
  const int chn = ax::GetQueryParam(Query(req), "chn", 0).value;
  const ax::Configs list = ctx.manager.ConfigList();
  if (chn >= static_cast<int>(list.size())) return Fail(req, res, ax::Error("no chn config"));
  if (chn < 0) {
    if (const size_t n = TopLevelElements(*body, ax::kMaxConfigs); n > ax::kMaxConfigs) {
      return Fail(req, res, ax::Errorf("json: more than %zu channels", ax::kMaxConfigs));
    }
  }
  ax::Result<nlohmann::json> doc = ax::ParseJson(*body);
  if (!doc.ok()) return Fail(req, res, doc.error());  // nothing changes
  if (chn >= 0) return Reply(req, res, DecodeInto(*doc, *list[static_cast<size_t>(chn)]));

  if (!doc->is_array()) {
    return Fail(req, res, ax::Errorf("json: cannot unmarshal %s into Configs", ax::JsonKind(*doc)));
  }
  // Element i into record i; a shorter array drops the records after it (their pipelines keep
  // them), a longer one adds records that get pipelines only at the next start.
  if (doc->size() > ax::kMaxConfigs) {
    return Fail(req, res, ax::Errorf("json: more than %zu channels", ax::kMaxConfigs));
  }
  ax::Error first = ctx.manager.WithConfigs([&](ax::Configs& live) {
    ax::Error err;
    const size_t n = doc->size();
    for (size_t i = 0; i < n; ++i) {
      if (i >= live.size()) live.push_back(std::make_shared<ax::SharedConfig>());
      ax::Error e = DecodeInto((*doc)[i], *live[i]);
      if (e && !err) err = e;
    }
    live.resize(n);
    return err;
  });
  Reply(req, res, first);
}

constexpr Route kRoutes[] = {
    {"/get_config", GetConfig},
    {"/set_config", SetConfig},
};

}  // namespace

std::span<const Route> ConfigRoutes() { return kRoutes; }

}  // namespace flow_ipc::api
