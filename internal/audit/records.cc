#include "internal/audit/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::audit {

using OJson = nlohmann::ordered_json;

const std::vector<std::string_view> kReasonVocabulary = {
    "",
    "blocked_app",
    "concealed_type",
    "transient_type",
    "auto_generated",
    "password_manager",
    "private_key",
    "api_token",
    "connection_string",
    "credential",
    "sensitive_file",
    "custom_pattern",
    "custom_keyword",
    "policy_blocked",
    "policy_filtered",
    "sync_disabled",
    "auto_sync_disabled",
    "no_targets",
    "no_backend",
    "size_limit",
    "file_policy",
    "timeout",
    "plugin_error",
    "cancelled",
    "deduplicated",
    "not_persisted",
    "storage_error",
    "transport_error",
    "peer_disconnected",
    "peer_rejected",
    "relay_error",
    "relay_unconfirmed",
    "remote_discarded",
    "source_changed",
    "step_limit",
    "queue_overflow",
    "write_error",
    "metadata_limit",
    "disk_cap",
    "service_restart",
    "history_retention",
    "history_count_limit",
    "history_storage_limit",
    "history_file_cache_limit",
    "clipboard_conflict",
    "clipboard_permission",
    "detail_limit",
    "target_identity_unavailable",
    "unknown",
    "large_file_auto_sync_blocked",
};

namespace {
const std::vector<std::string_view> kOriginSet = {"local_system", "explicit", "action", "remote",
                                                  "external", "host_block", "legacy_history",
                                                  "system"};
const std::vector<std::string_view> kContentTypeSet = {"",      "text",      "image", "files",
                                                       "directory", "mixed", "unknown"};
const std::vector<std::string_view> kOSMarkerSet = {"",       "concealed",        "transient",
                                                    "auto_generated", "password_manager",
                                                    "blocked_app"};
const std::vector<std::string_view> kMetaTargetKindSet = {"device", "channel", "repository",
                                                          "provider"};
const std::vector<std::string_view> kMetaRouteSet = {"p2p", "relay", "channel", "lan_direct"};
const std::vector<std::string_view> kReceiveRouteSet = {"p2p", "relay", "hybrid", "lan_direct"};
const std::vector<std::string_view> kTransportPathSet = {"direct", "derp", "peer_relay", "unknown"};
const std::vector<std::string_view> kProcessorStageSet = {"guard", "annotate", "enricher"};
const std::vector<std::string_view> kOnErrorSet = {"continue", "block_sync"};
const std::vector<std::string_view> kExternalEffectSet = {"none", "confirmed", "unknown"};
const std::vector<std::string_view> kDeliveryModeSet = {"live", "catchup"};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool Contains(const std::vector<std::string_view>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Decodes one UTF-8 character at s[i]; returns its length and sets `cp`
// (U+FFFD with length 1 for a byte that does not start a valid character).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

std::string Norm(std::string_view s) { return ToLowerAscii(TrimSpace(s)); }

// Printable ASCII without surrounding white space: what producers nearly
// always pass, and what every cleaning step leaves unchanged.
bool CleanAscii(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool LowerClean(std::string_view s) {
  if (!CleanAscii(s)) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string_view> kPlatformSet = {"darwin", "macos", "windows",
                                                    "linux",  "android", "ios"};
const std::vector<std::string_view> kTriggerSet = {"auto", "explicit", "retry", "restore",
                                                   "history_send"};
const std::vector<std::string_view> kTargetRecordKindSet = {"device", "channel"};

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NewID(std::string_view prefix) {
  uint8_t b[12];
  cryptoutil::RandomBytes(std::span<uint8_t>(b, sizeof b));
  return std::string(prefix) + encoding::HexEncode(std::span<const uint8_t>(b, sizeof b));
}

std::string SanitizeToken(std::string_view text, int64_t byte_limit) {
  if (byte_limit > 0 && CleanAscii(text) && static_cast<int64_t>(text.size()) <= byte_limit) {
    return std::string(text);
  }
  std::string t = TrimSpace(text);
  if (t.empty() || byte_limit <= 0) return "";
  std::string out;
  out.reserve(std::min<size_t>(t.size(), static_cast<size_t>(byte_limit)));
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(t, i, cp);
    bool drop = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD;
    if (!drop) {
      if (static_cast<int64_t>(out.size() + n) > byte_limit) break;
      out.append(t, i, n);
    }
    i += n;
  }
  return out;
}

std::string SanitizeEnum(std::string_view text, const std::vector<std::string_view>& allowed) {
  std::string v = Norm(text);
  return Contains(allowed, v) ? v : std::string();
}

std::string NormalizeReason(std::string_view text) {
  if (text.empty()) return "";
  if (LowerClean(text) && Contains(kReasonVocabulary, text)) return std::string(text);
  std::string v = Norm(text);
  if (Contains(kReasonVocabulary, v)) return v;
  if (v == "token") return "api_token";
  return "unknown";
}

std::string NormalizeOSMarker(std::string_view text) { return SanitizeEnum(text, kOSMarkerSet); }

std::string NormalizeOrigin(std::string_view text) {
  std::string v = Norm(text);
  return Contains(kOriginSet, v) ? v : std::string("local_system");
}

std::string NormalizeContentType(std::string_view text) {
  std::string v = Norm(text);
  return Contains(kContentTypeSet, v) ? v : std::string("unknown");
}

std::string NormalizeSourceAppID(std::string_view text) {
  if (text.size() > 256 || !ValidUtf8(text)) return "";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(text, i, cp);
    if (cp == '/' || cp == '\\' || cp == ':' || cp == '@' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      return "";
    }
    i += n;
  }
  return TrimSpace(text);
}

std::string SafeActionKey(std::string_view text) {
  if (text.size() > 128) return "";
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return "";
  auto ok_side = [](std::string_view side) {
    if (side.empty() || side == "." || side == "..") return false;
    for (char c : side) {
      bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
      if (!good) return false;
    }
    return true;
  };
  if (!ok_side(text.substr(0, slash)) || !ok_side(text.substr(slash + 1))) return "";
  return std::string(text);
}

std::optional<ReceiveTransfer> ReceiveTransfer::Sanitized() const {
  ReceiveTransfer out = *this;
  out.Route = SanitizeEnum(Route, kReceiveRouteSet);
  out.DeliveryMode = SanitizeEnum(DeliveryMode, kDeliveryModeSet);
  if (out.Route.empty()) return std::nullopt;
  if (out.P2P) out.P2P->TransportPath = SanitizeEnum(out.P2P->TransportPath, kTransportPathSet);
  if (out.Relay) out.Relay->TransportPath.clear();
  return out;
}

// ---- step metadata JSON ----

namespace {

OJson PathToJson(const ReceivePath& p) {
  OJson j = OJson::object();
  if (p.Chunks) j["chunks"] = *p.Chunks;
  j["bytes"] = p.Bytes;
  if (p.DurationMs) j["duration_ms"] = *p.DurationMs;
  jsonutil::PutIfNotEmpty(j, "transport_path", p.TransportPath);
  return j;
}

template <class T>
void PutOpt(OJson& j, const char* k, const std::optional<T>& v) {
  if (v) j[k] = *v;
}

template <class J>
void GetStr(const J& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_string()) out = it->template get<std::string>();
}
template <class J>
void GetOptBool(const J& j, const char* k, std::optional<bool>& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_boolean()) out = it->template get<bool>();
}
template <class J>
void GetOptInt(const J& j, const char* k, std::optional<int64_t>& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_number_integer()) out = it->template get<int64_t>();
}

ReceivePath PathFromJson(const nlohmann::json& j) {
  ReceivePath p;
  GetOptInt(j, "chunks", p.Chunks);
  if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) p.Bytes = it->get<int64_t>();
  GetOptInt(j, "duration_ms", p.DurationMs);
  GetStr(j, "transport_path", p.TransportPath);
  return p;
}

}  // namespace

OJson StepMetaToJson(const StepMeta& m) {
  OJson j = OJson::object();
  jsonutil::PutIfNotEmpty(j, "processor_stage", m.ProcessorStage);
  PutOpt(j, "persist", m.Persist);
  PutOpt(j, "sync", m.Sync);
  PutOpt(j, "expire_seconds", m.ExpireSeconds);
  if (!m.AddedTags.empty()) j["added_tags"] = m.AddedTags;
  jsonutil::PutIfNotEmpty(j, "on_error_policy", m.OnErrorPolicy);
  PutOpt(j, "deduplicated", m.Deduplicated);
  jsonutil::PutIfNotEmpty(j, "target_id", m.TargetID);
  jsonutil::PutIfNotEmpty(j, "target_kind", m.TargetKind);
  jsonutil::PutIfNotEmpty(j, "backend_id", m.BackendID);
  jsonutil::PutIfNotEmpty(j, "binding_id", m.BindingID);
  jsonutil::PutIfNotEmpty(j, "route", m.Route);
  jsonutil::PutIfNotEmpty(j, "transport_path", m.TransportPath);
  jsonutil::PutIfNotEmpty(j, "route_outcome", m.RouteOutcome);
  jsonutil::PutIfNotEmpty(j, "receipt_stage", m.ReceiptStage);
  jsonutil::PutIfNotEmpty(j, "disposition", m.Disposition);
  jsonutil::PutIfNotEmpty(j, "trigger", m.Trigger);
  PutOpt(j, "replayed", m.Replayed);
  jsonutil::PutIfNotEmpty(j, "action_key", m.ActionKey);
  jsonutil::PutIfNotEmpty(j, "external_effect", m.ExternalEffect);
  jsonutil::PutIfNotEmpty(j, "child_trace_id", m.ChildTraceID);
  jsonutil::PutIfNotEmpty(j, "parent_trace_id", m.ParentTraceID);
  jsonutil::PutIfNotEmpty(j, "os_marker", m.OSMarker);
  jsonutil::PutIfNotEmpty(j, "source_app_id", m.SourceAppID);
  jsonutil::PutIfNotEmpty(j, "source_app_name", m.SourceAppName);
  jsonutil::PutIfNotEmpty(j, "content_type", m.ContentType);
  PutOpt(j, "size_bytes", m.SizeBytes);
  PutOpt(j, "item_count", m.ItemCount);
  PutOpt(j, "target_count", m.TargetCount);
  PutOpt(j, "confirmed_count", m.ConfirmedCount);
  PutOpt(j, "relay_stored_count", m.RelayStoredCount);
  PutOpt(j, "failed_count", m.FailedCount);
  PutOpt(j, "removed_count", m.RemovedCount);
  if (m.ReceiveTransfer) {
    OJson rt = OJson::object();
    rt["route"] = m.ReceiveTransfer->Route;
    jsonutil::PutIfNotEmpty(rt, "delivery_mode", m.ReceiveTransfer->DeliveryMode);
    if (m.ReceiveTransfer->P2P) rt["p2p"] = PathToJson(*m.ReceiveTransfer->P2P);
    if (m.ReceiveTransfer->Relay) rt["relay"] = PathToJson(*m.ReceiveTransfer->Relay);
    j["receive_transfer"] = std::move(rt);
  }
  return j;
}

Result<StepMeta> StepMetaFromJson(std::string_view text, size_t max_bytes) {
  // Stored metadata nests three levels (receive_transfer.p2p.*); the depth
  // bound leaves room for that and stops a damaged file from handing the
  // reader an arbitrarily deep document.
  auto parsed = jsonutil::ParseStrict(text, jsonutil::ParseLimits{max_bytes, 8});
  if (!parsed || !parsed->is_object()) return Fail(Error::New("audit: invalid step metadata"));
  const nlohmann::json& j = *parsed;
  StepMeta m;
  GetStr(j, "processor_stage", m.ProcessorStage);
  GetOptBool(j, "persist", m.Persist);
  GetOptBool(j, "sync", m.Sync);
  GetOptInt(j, "expire_seconds", m.ExpireSeconds);
  GetStr(j, "on_error_policy", m.OnErrorPolicy);
  GetOptBool(j, "deduplicated", m.Deduplicated);
  GetStr(j, "target_id", m.TargetID);
  GetStr(j, "target_kind", m.TargetKind);
  GetStr(j, "backend_id", m.BackendID);
  GetStr(j, "binding_id", m.BindingID);
  GetStr(j, "route", m.Route);
  GetStr(j, "transport_path", m.TransportPath);
  GetStr(j, "route_outcome", m.RouteOutcome);
  GetStr(j, "receipt_stage", m.ReceiptStage);
  GetStr(j, "disposition", m.Disposition);
  GetStr(j, "trigger", m.Trigger);
  GetOptBool(j, "replayed", m.Replayed);
  GetStr(j, "action_key", m.ActionKey);
  GetStr(j, "external_effect", m.ExternalEffect);
  GetStr(j, "child_trace_id", m.ChildTraceID);
  GetStr(j, "parent_trace_id", m.ParentTraceID);
  GetStr(j, "os_marker", m.OSMarker);
  GetStr(j, "source_app_id", m.SourceAppID);
  GetStr(j, "content_type", m.ContentType);
  GetOptInt(j, "size_bytes", m.SizeBytes);
  GetOptInt(j, "item_count", m.ItemCount);
  GetOptInt(j, "target_count", m.TargetCount);
  GetOptInt(j, "confirmed_count", m.ConfirmedCount);
  GetOptInt(j, "relay_stored_count", m.RelayStoredCount);
  GetOptInt(j, "failed_count", m.FailedCount);
  GetOptInt(j, "removed_count", m.RemovedCount);
  if (auto it = j.find("receive_transfer"); it != j.end() && it->is_object()) {
    ReceiveTransfer rt;
    GetStr(*it, "route", rt.Route);
    GetStr(*it, "delivery_mode", rt.DeliveryMode);
    if (auto p = it->find("p2p"); p != it->end() && p->is_object()) rt.P2P = PathFromJson(*p);
    if (auto p = it->find("relay"); p != it->end() && p->is_object()) rt.Relay = PathFromJson(*p);
    m.ReceiveTransfer = std::move(rt);
  }
  return m;
}

std::pair<std::string, bool> StepMeta::Encode(int64_t byte_limit) const {
  StepMeta c;
  c.ProcessorStage = SanitizeEnum(ProcessorStage, kProcessorStageSet);
  c.Persist = Persist;
  c.Sync = Sync;
  c.ExpireSeconds = ExpireSeconds;
  c.OnErrorPolicy = SanitizeEnum(OnErrorPolicy, kOnErrorSet);
  c.Deduplicated = Deduplicated;
  c.TargetID = SanitizeToken(TargetID, 128);
  c.TargetKind = SanitizeEnum(TargetKind, kMetaTargetKindSet);
  c.BackendID = SanitizeToken(BackendID, 128);
  c.BindingID = SanitizeToken(BindingID, 128);
  c.Route = SanitizeEnum(Route, kMetaRouteSet);
  c.TransportPath = SanitizeEnum(TransportPath, kTransportPathSet);
  c.RouteOutcome = SanitizeToken(RouteOutcome, 32);
  c.ReceiptStage = SanitizeToken(ReceiptStage, 32);
  c.Disposition = SanitizeToken(Disposition, 32);
  c.Trigger = SanitizeEnum(Trigger, kTriggerSet);
  c.Replayed = Replayed;
  c.ActionKey = SafeActionKey(ActionKey);
  c.ExternalEffect = SanitizeEnum(ExternalEffect, kExternalEffectSet);
  c.ChildTraceID = SanitizeToken(ChildTraceID, 128);
  c.ParentTraceID = SanitizeToken(ParentTraceID, 128);
  c.OSMarker = NormalizeOSMarker(OSMarker);
  c.SourceAppID = NormalizeSourceAppID(SourceAppID);
  c.ContentType = NormalizeContentType(ContentType);
  c.SizeBytes = SizeBytes;
  c.ItemCount = ItemCount;
  c.TargetCount = TargetCount;
  c.ConfirmedCount = ConfirmedCount;
  c.RelayStoredCount = RelayStoredCount;
  c.FailedCount = FailedCount;
  c.RemovedCount = RemovedCount;
  if (ReceiveTransfer) c.ReceiveTransfer = ReceiveTransfer->Sanitized();
  const int64_t limit = byte_limit > 0 ? byte_limit : 2048;
  std::string text;
  try {
    text = StepMetaToJson(c).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {"{}", true};
  }
  if (static_cast<int64_t>(text.size()) > limit) return {"{}", true};
  return {std::move(text), false};
}

// ---- perf entries ----

Result<std::string> EncodePerfEntries(const std::vector<PerfEntry>& entries) {
  OJson arr = OJson::array();
  for (const auto& e : entries) {
    OJson j = OJson::object();
    j["id"] = e.ID;
    j["runtime"] = e.Runtime;
    jsonutil::PutIfNotZero(j, "pid", e.PID);
    j["running"] = e.Running;
    j["sampled"] = e.Sampled;
    j["cpu_valid"] = e.CPUValid;
    j["cpu_percent"] = e.CPUPercent;
    j["memory_supported"] = e.MemorySupported;
    j["memory_bytes"] = e.MemoryBytes;
    jsonutil::PutIfNotEmpty(j, "memory_basis", e.MemoryBasis);
    if (e.Calls != 0) j["calls"] = e.Calls;
    arr.push_back(std::move(j));
  }
  try {
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return Fail(Error::New("audit: performance entries do not encode"));
  }
}

Result<std::vector<PerfEntry>> DecodePerfEntries(std::string_view text) {
  // An array of flat objects; the bounds are the writer's own.
  auto parsed = jsonutil::ParseStrict(text, jsonutil::ParseLimits{kMaxPerfEntriesBytes, 4});
  if (!parsed || !parsed->is_array()) {
    return Fail(Error::New("audit: invalid performance entries"));
  }
  const nlohmann::json& j = *parsed;
  std::vector<PerfEntry> out;
  out.reserve(j.size());
  try {
    for (const auto& o : j) {
      PerfEntry e;
      GetStr(o, "id", e.ID);
      GetStr(o, "runtime", e.Runtime);
      e.PID = o.value("pid", int64_t{0});
      e.Running = o.value("running", false);
      e.Sampled = o.value("sampled", false);
      e.CPUValid = o.value("cpu_valid", false);
      e.CPUPercent = o.value("cpu_percent", 0.0);
      e.MemorySupported = o.value("memory_supported", false);
      e.MemoryBytes = o.value("memory_bytes", uint64_t{0});
      GetStr(o, "memory_basis", e.MemoryBasis);
      e.Calls = o.value("calls", uint64_t{0});
      out.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception&) {
    return Fail(Error::New("audit: invalid performance entries"));
  }
  return out;
}

// ---- trace references ----

ParsedTraceRef ParseTraceRef(std::string_view text) {
  ParsedTraceRef r;
  size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return r;
  std::string_view prefix = text.substr(0, c1);
  if (prefix != "@history" && prefix != "@trace") return r;
  std::string_view rest = text.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string_view gen_text = c2 == std::string_view::npos ? rest : rest.substr(0, c2);
  if (c2 != std::string_view::npos) r.id = std::string(rest.substr(c2 + 1));
  int64_t g = 0;
  auto [p, ec] = std::from_chars(gen_text.data(), gen_text.data() + gen_text.size(), g);
  if (ec != std::errc() || p != gen_text.data() + gen_text.size() || gen_text.empty()) g = 0;
  r.generation = g;
  r.prefix = std::string(prefix);
  return r;
}

std::string SanitizeTraceRef(std::string_view text) {
  // A plain token, or a reference already in its canonical form, stays as is.
  if (CleanAscii(text)) {
    if (text[0] != '@') {
      if (text.size() <= 128) return std::string(text);
    } else if (size_t c1 = text.find(':'); c1 != std::string_view::npos) {
      std::string_view prefix = text.substr(0, c1);
      std::string_view rest = text.substr(c1 + 1);
      size_t c2 = rest.find(':');
      if ((prefix == "@trace" || prefix == "@history") && c2 != std::string_view::npos && c2 > 0 &&
          rest[0] != '0' && c2 <= 18 && rest.size() - c2 - 1 <= 128 && c2 + 1 < rest.size() && rest[c2 + 1] != ' ' &&
          std::all_of(rest.begin(), rest.begin() + static_cast<long>(c2),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string(text);
      }
    }
  }
  ParsedTraceRef r = ParseTraceRef(text);
  if (r.generation <= 0 || r.id.empty()) return SanitizeToken(text, 128);
  return r.prefix + ":" + std::to_string(r.generation) + ":" + SanitizeToken(r.id, 128);
}

std::string BuildTraceRef(std::string_view prefix, int64_t generation, int64_t current,
                          std::string_view id) {
  std::string clean = SanitizeToken(id, 128);
  if (generation == 0 || generation != current || clean.empty()) return "";
  return std::string(prefix) + ":" + std::to_string(generation) + ":" + clean;
}

}  // namespace kivo::audit
