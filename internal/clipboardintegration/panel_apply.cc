#include "internal/clipboardintegration/panel_apply.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/clipboardintegration/adapter_wire.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::clipboardintegration {
namespace {

Error Bad() { return Error::New("invalid panel apply request"); }

Result<std::optional<clip::Snapshot>> Snapshot(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::optional<clip::Snapshot>();
  auto s = clip::DecodeJson(raw);
  if (!s) return Fail(s.error());
  return std::optional<clip::Snapshot>(std::move(*s));
}

std::string Clean(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<PanelBeginRequest> DecodePanelBegin(const nlohmann::json& f, std::string_view snapshot) {
  PanelBeginRequest r;
  if (!f.is_object() || !jsonutil::OptionalString(f, "profile", r.profile) ||
      !jsonutil::OptionalString(f, "service_id", r.service_id) ||
      !jsonutil::OptionalString(f, "request_id", r.request_id) ||
      !jsonutil::OptionalString(f, "history_id", r.history_id) || !jsonutil::OptionalBool(f, "plain", r.plain) ||
      !jsonutil::OptionalBool(f, "local_only", r.local_only)) {
    return Fail(Bad());
  }
  auto s = Snapshot(snapshot);
  if (!s) return Fail(s.error());
  r.observed_before = std::move(*s);
  return r;
}

Result<PanelCompleteRequest> DecodePanelComplete(const nlohmann::json& f, std::string_view snapshot) {
  PanelCompleteRequest r;
  if (!f.is_object() || !jsonutil::OptionalString(f, "profile", r.profile) ||
      !jsonutil::OptionalString(f, "service_id", r.service_id) ||
      !jsonutil::OptionalString(f, "request_id", r.request_id) || !jsonutil::OptionalString(f, "token", r.token) ||
      !jsonutil::OptionalString(f, "outcome", r.outcome) ||
      !jsonutil::OptionalString(f, "error_code", r.error_code)) {
    return Fail(Bad());
  }
  auto s = Snapshot(snapshot);
  if (!s) return Fail(s.error());
  r.read_back = std::move(*s);
  return r;
}

Result<PanelReleaseRequest> DecodePanelRelease(const nlohmann::json& j) {
  PanelReleaseRequest r;
  if (!j.is_object() || !jsonutil::OptionalString(j, "profile", r.profile) ||
      !jsonutil::OptionalString(j, "service_id", r.service_id) || !jsonutil::OptionalString(j, "token", r.token)) {
    return Fail(Bad());
  }
  if (auto it = j.find("current_paths"); it != j.end() && !it->is_null()) {
    auto paths = adapterwire::DecodeStrings(*it);
    if (!paths) return Fail(Bad());
    r.current_paths = std::move(*paths);
  }
  return r;
}

nlohmann::ordered_json ToJson(const PanelGrant& g) {
  nlohmann::ordered_json j;
  j["service_id"] = g.service_id;
  j["epoch"] = g.epoch;
  j["token"] = g.token;
  j["snapshot"] = clip::ToJson(g.snapshot);
  if (g.has_files) j["has_files"] = true;
  if (g.replayed) j["replayed"] = true;
  if (g.restore) j["restore"] = adapterwire::Encode(*g.restore);
  return j;
}

nlohmann::ordered_json ToJson(const PanelCompleteReply& r) {
  nlohmann::ordered_json j;
  j["applied"] = r.applied;
  if (r.restore) j["restore"] = adapterwire::Encode(*r.restore);
  return j;
}

bool HasAnyProtectedPath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (x.empty()) continue;
    for (const auto& y : b)
      if (!y.empty() && Clean(x) == Clean(y)) return true;
  }
  return false;
}

}  // namespace kivo::clipboardintegration
