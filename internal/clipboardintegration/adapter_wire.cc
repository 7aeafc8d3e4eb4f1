#include "internal/clipboardintegration/adapter_wire.h"

#include <limits>

#include "engine/errors.h"
#include "internal/encoding/encoding.h"
#include "sourceapp/application.h"

namespace kivo::clipboardintegration::adapterwire {
namespace {

using JsonIn = nlohmann::json;

Error Bad() { return engine::NewErr(engine::kUnavailable, std::string(kInvalidReply)); }

// Strict member reads of one reply object; the first failure sticks.
class Reader {
 public:
  explicit Reader(const JsonIn& v) : v_(v), ok_(v.is_object()) {}
  bool ok() const { return ok_; }
  const JsonIn* Find(const char* key) {
    if (!ok_) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() || it->is_null() ? nullptr : &*it;
  }
  std::string Str(const char* key, bool required = false) {
    const JsonIn* m = Find(key);
    if (m == nullptr) {
      if (required) ok_ = false;
      return "";
    }
    if (!m->is_string()) {
      ok_ = false;
      return "";
    }
    return m->get<std::string>();
  }
  bool Bool(const char* key, bool fallback = false) {
    const JsonIn* m = Find(key);
    if (m == nullptr) return fallback;
    if (!m->is_boolean()) {
      ok_ = false;
      return fallback;
    }
    return m->get<bool>();
  }
  int64_t Int(const char* key) {
    const JsonIn* m = Find(key);
    if (m == nullptr) return 0;
    if (!m->is_number_integer()) {
      ok_ = false;
      return 0;
    }
    return m->get<int64_t>();
  }
  // An unsigned 64-bit number, as a JSON number or (the engine's send
  // sequence) a decimal text.
  uint64_t Uint(const char* key) {
    const JsonIn* m = Find(key);
    if (m == nullptr) return 0;
    auto u = DecodeUint(*m);
    if (!u) {
      ok_ = false;
      return 0;
    }
    return *u;
  }
  void Fail() { ok_ = false; }

 private:
  const JsonIn& v_;
  bool ok_;
};

}  // namespace

Json Encode(const engine::Observation& o) {
  Json j;
  j["Epoch"] = o.epoch;
  j["Sequence"] = o.sequence;
  j["Mode"] = o.mode;
  j["LeaseID"] = o.lease_id;
  if (!o.copy_id.empty()) j["CopyID"] = o.copy_id;
  if (o.local_only) j["LocalOnly"] = true;
  if (o.cancel_on_context) j["CancelOnContext"] = true;
  j["AppliedToken"] = o.applied_token;
  return j;
}

Json Encode(const ExternalClipboardObservation& o) {
  Json j = Encode(o.observation);
  j["client_write_id"] = o.client_write_id;
  return j;
}

Json Encode(const engine::ApplyRequest& r) {
  return Json{{"ReceiptID", r.receipt_id},
              {"ExpectedEpoch", r.expected_epoch},
              {"ExpectedSequence", r.expected_sequence},
              {"Automatic", r.automatic}};
}

Json Encode(const engine::ApplyHistoryRequest& r) {
  return Json{{"UserRestore", r.user_restore},
              {"HistoryID", r.history_id},
              {"ExpectedEpoch", r.expected_epoch},
              {"ExpectedSequence", r.expected_sequence}};
}

Json Encode(const engine::ApplyResult& r) {
  Json j;
  j["Token"] = r.token;
  j["Outcome"] = r.outcome;
  j["BaselineLeaseID"] = r.baseline_lease_id;
  j["Epoch"] = r.epoch;
  j["Sequence"] = r.sequence;
  if (!r.copy_id.empty()) j["CopyID"] = r.copy_id;
  j["ErrorCode"] = r.error_code;
  return j;
}

Json Encode(const engine::SubmitContentRequest& r) {
  Json j;
  j["RequestID"] = r.request_id;
  j["LeaseID"] = r.lease_id;
  j["Origin"] = r.origin;
  j["BackendIDs"] = r.backend_ids ? Json(*r.backend_ids) : Json(nullptr);
  j["DeviceIDs"] = r.device_ids ? Json(*r.device_ids) : Json(nullptr);
  return j;
}

Json Encode(const engine::HostCapabilities& c) {
  return Json{{"read_formats", c.read_formats}, {"write_formats", c.write_formats}, {"read_files", c.read_files},
              {"write_files", c.write_files},   {"observe", c.observe},             {"apply", c.apply}};
}

Json Encode(const DesktopResult& r) {
  Json j;
  j["id"] = r.id;
  if (r.snapshot) j["snapshot"] = clip::ToJson(*r.snapshot);
  if (r.restore) {
    Json rs;
    rs["local_applied"] = r.restore->local_applied;
    rs["sync_disposition"] = r.restore->sync_disposition;
    if (!r.restore->operation_id.empty()) rs["operation_id"] = r.restore->operation_id;
    if (r.restore->sync_error) rs["sync_error"] = engine::ErrorToJson(*r.restore->sync_error);
    j["restore"] = std::move(rs);
  }
  if (r.sequence != 0) j["sequence"] = r.sequence;
  if (r.error) j["error"] = engine::ErrorToJson(*r.error);
  return j;
}

Json EncodeRegistration(const std::string& launch_id) {
  Json j = Json::object();
  if (!launch_id.empty()) j["launch_id"] = launch_id;
  return j;
}

Json EncodePartRef(const std::string& lease, const std::string& part) { return Json{{"Lease", lease}, {"Part", part}}; }

Json EncodeRestoreRef(const std::string& token, const std::string& lease) {
  return Json{{"Token", token}, {"Lease", lease}};
}

Json EncodeImport(const clip::Snapshot& s) {
  Json j = clip::ToJson(s);
  if (!s.file_image_png.empty()) j["file_image_png"] = encoding::Base64StdEncode(s.file_image_png);
  return j;
}

Json EncodeEvent(const std::string& kind, const std::string& peer, const std::string& info, int64_t time) {
  Json j;
  j["kind"] = kind;
  if (!peer.empty()) j["peer"] = peer;
  if (!info.empty()) j["info"] = info;
  j["time"] = time;
  return j;
}

Result<engine::ObservationResult> DecodeObservationResult(const JsonIn& v) {
  Reader r(v);
  engine::ObservationResult out;
  out.disposition = r.Str("Disposition", true);
  out.operation_id = r.Str("OperationID");
  out.history_id = r.Str("HistoryID");
  if (!r.ok() || out.disposition.empty()) return Fail(Bad());
  return out;
}

Result<engine::ApplyTicket> DecodeApplyTicket(const JsonIn& v) {
  Reader r(v);
  engine::ApplyTicket t;
  t.token = r.Str("Token", true);
  t.content_id = r.Str("ContentID", true);
  t.lease_id = r.Str("LeaseID", true);
  if (!r.ok() || t.token.empty() || t.lease_id.empty()) return Fail(Bad());
  return t;
}

Result<engine::content::ContentHandle> DecodeContentHandle(const JsonIn& v) {
  Reader r(v);
  engine::content::ContentHandle h;
  h.LeaseID = r.Str("lease_id", true);
  const JsonIn* c = r.Find("content");
  if (!r.ok() || c == nullptr || h.LeaseID.empty()) return Fail(Bad());
  Reader cr(*c);
  h.Content.ID = cr.Str("id", true);
  h.Content.TotalSize = cr.Int("total_size");
  if (const JsonIn* app = cr.Find("source_application")) {
    auto a = sourceapp::FromJson(*app);
    if (!a) return Fail(Bad());
    h.Content.SourceApplication = *a;
  }
  const JsonIn* parts = cr.Find("parts");
  if (parts != nullptr) {
    if (!parts->is_array()) return Fail(Bad());
    for (const JsonIn& p : *parts) {
      Reader pr(p);
      engine::content::PartDescriptor d;
      d.ID = pr.Str("id", true);
      d.Kind = pr.Str("kind", true);
      d.MIME = pr.Str("mime");
      d.Name = pr.Str("name");
      d.Size = pr.Int("size");
      d.Referenced = pr.Bool("referenced");
      if (!pr.ok() || d.Size < 0) return Fail(Bad());
      h.Content.Parts.push_back(std::move(d));
    }
  }
  if (!cr.ok() || h.Content.ID.empty() || h.Content.TotalSize < 0) return Fail(Bad());
  return h;
}

Result<std::vector<engine::ReceivedContent>> DecodeReceivedList(const JsonIn& v) {
  std::vector<engine::ReceivedContent> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Bad());
  for (const JsonIn& e : v) {
    Reader r(e);
    engine::ReceivedContent rc;
    rc.receipt_id = r.Str("receipt_id", true);
    rc.peer_id = r.Str("peer_id");
    rc.channel_id = r.Str("channel_id");
    rc.auto_apply = r.Bool("auto_apply");
    rc.received_at_ms = r.Int("received_at_ms");
    rc.expires_at_ms = r.Int("expires_at_ms");
    rc.apply_state = r.Str("apply_state");
    rc.delivery_mode = r.Str("delivery_mode");
    rc.send_seq = r.Uint("send_seq");
    rc.send_intent = r.Str("send_intent");
    rc.auto_apply_superseded = r.Bool("auto_apply_superseded");
    rc.history_id = r.Str("history_id");
    if (const JsonIn* c = r.Find("content")) {
      Reader cr(*c);
      rc.content.id = cr.Str("id");
      rc.content.total_size = cr.Int("total_size");
      if (const JsonIn* app = cr.Find("source_application")) {
        if (!app->is_string()) return Fail(Bad());
        rc.content.source_application = app->get<std::string>();
      }
      if (const JsonIn* parts = cr.Find("parts")) {
        if (!parts->is_array()) return Fail(Bad());
        for (const JsonIn& p : *parts) {
          Reader pr(p);
          engine::PartDescriptor d{pr.Str("kind"), pr.Str("mime"), pr.Str("name"), pr.Int("size")};
          if (!pr.ok()) return Fail(Bad());
          rc.content.parts.push_back(std::move(d));
        }
      }
      if (!cr.ok()) return Fail(Bad());
    }
    if (!r.ok() || rc.receipt_id.empty()) return Fail(Bad());
    out.push_back(std::move(rc));
  }
  return out;
}

Result<engine::RestoreSyncResult> DecodeRestoreSyncResult(const JsonIn& v) {
  Reader r(v);
  engine::RestoreSyncResult out;
  out.local_applied = r.Bool("local_applied", true);
  out.sync_disposition = r.Str("sync_disposition");
  out.operation_id = r.Str("operation_id");
  if (const JsonIn* e = r.Find("sync_error")) {
    auto err = engine::ErrorFromJson(*e);
    if (!err) return Fail(Bad());
    out.sync_error = *err;
  }
  if (!r.ok()) return Fail(Bad());
  return out;
}

Result<DesktopCommand> DecodeDesktopCommand(const JsonIn& v) {
  Reader r(v);
  DesktopCommand c;
  c.id = r.Str("id");
  c.kind = r.Str("kind");
  c.history_id = r.Str("history_id");
  c.request_id = r.Str("request_id");
  c.content_id = r.Str("content_id");
  if (const JsonIn* s = r.Find("snapshot")) {
    auto snap = clip::FromJson(*s);
    if (!snap) return Fail(Bad());
    c.snapshot = std::move(*snap);
  }
  if (!r.ok()) return Fail(Bad());
  return c;
}

Result<std::string> DecodeString(const JsonIn& v) {
  if (!v.is_string()) return Fail(Bad());
  return v.get<std::string>();
}

Result<std::vector<std::string>> DecodeStrings(const JsonIn& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Bad());
  for (const JsonIn& s : v) {
    if (!s.is_string()) return Fail(Bad());
    out.push_back(s.get<std::string>());
  }
  return out;
}

Result<bool> DecodeBool(const JsonIn& v) {
  if (!v.is_boolean()) return Fail(Bad());
  return v.get<bool>();
}

Result<uint64_t> DecodeUint(const JsonIn& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return Fail(Bad());
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return Fail(Bad());
    if (s.size() > 1 && s[0] == '0') return Fail(Bad());
    uint64_t n = 0;
    for (char ch : s) {
      const uint64_t d = static_cast<uint64_t>(ch - '0');
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return Fail(Bad());
      n = n * 10 + d;
    }
    return n;
  }
  return Fail(Bad());
}

}  // namespace kivo::clipboardintegration::adapterwire
