/*
 * Converts the records passed between the clipboard adapter and its host to JSON and back, with an
 * Encode and a Decode function for each direction. Decoders wrap the incoming object in a Reader,
 * copy members into a record and test the Reader's flag before returning, so a wrong type found
 * partway still rejects the whole value. Nested objects get a Reader of their own, whose flag has
 * to be tested separately. Encoders leave out some empty or zero members, and decoders turn an
 * absent member back into that same default. Unknown keys are ignored, which lets two decoders
 * read one object.
 */
#include "internal/clipboardintegration/adapter_wire.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "engine/state.h"
#include "internal/encoding/encoding.h"
#include "sourceapp/application.h"

namespace kivo::clipboardintegration::adapterwire {
namespace {

using JsonIn = nlohmann::json;

// Shared by the decoders here, so the message does not tell which member was at fault.
Error Bad() { return engine::NewErr(engine::kUnavailable, std::string(kInvalidReply)); }

// Strict member reads of one reply object; the first failure sticks.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the Reader. A value that is not an object
  // starts out failed, and then no lookup is attempted.
  explicit Reader(const JsonIn& v) : v_(v), ok_(v.is_object()) {}
  bool ok() const { return ok_; }
  // Null counts as absent. After a failure this returns nullptr for every key, so later reads
  // yield defaults and a caller must test ok() before trusting a missing member.
  const JsonIn* Find(const char* key) {
    if (!ok_) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() || it->is_null() ? nullptr : &*it;
  }
  // `required` demands only that the member is present and not null: "" still passes, so decoders
  // that need a non-empty text test for that themselves.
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
  // An absent or null member yields the fallback and leaves the flag alone; a member of another
  // type, such as 1 or "true", clears it.
  bool Bool(const char* key, bool fallback = false) {
    const JsonIn* m = Find(key);
    if (m == nullptr) return fallback;
    if (!m->is_boolean()) {
      ok_ = false;
      return fallback;
    }
    return m->get<bool>();
  }
  // Signed and unsigned integers pass, but a float such as 5.0 fails even though it is whole.
  // Negative values are let through, so a decoder that needs a size checks the sign itself.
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
  // A list of strings; absent or null: none.
  std::optional<std::vector<std::string>> Strs(const char* key) {
    // nullopt (absent) and an empty list (present as []) stay distinct, which SubmitContentRequest
    // relies on. On a wrong type nullopt is returned too, and only ok() tells the two cases apart.
    const JsonIn* m = Find(key);
    if (m == nullptr) return std::nullopt;
    auto l = DecodeStrings(*m);
    if (!l) {
      ok_ = false;
      return std::nullopt;
    }
    return *l;
  }
  void Fail() { ok_ = false; }

 private:
  const JsonIn& v_;
  bool ok_;
};

}  // namespace

// Json is an ordered type, so members are written in the order they are assigned here.
Json Encode(const engine::Observation& o) {
  Json j;
  j["Epoch"] = o.epoch;
  j["Sequence"] = o.sequence;
  j["Mode"] = o.mode;
  j["LeaseID"] = o.lease_id;
  // The optional members are written only when set; DecodeObservation reads their absence as "" or
  // false, so nothing is lost.
  if (!o.copy_id.empty()) j["CopyID"] = o.copy_id;
  if (o.local_only) j["LocalOnly"] = true;
  if (o.cancel_on_context) j["CancelOnContext"] = true;
  j["AppliedToken"] = o.applied_token;
  return j;
}

Json Encode(const ExternalClipboardObservation& o) {
  // The extra member goes into the same flat object as the observation's own, not into a nested
  // one. DecodeExternalObservation depends on this layout.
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
  // Null stands for "no list given" and [] for a list that is empty. Writing [] for both would
  // erase the difference that Strs restores on the other side.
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
  if (r.restore) j["restore"] = Encode(*r.restore);
  // Zero is left out because Uint reads an absent member as 0.
  if (r.sequence != 0) j["sequence"] = r.sequence;
  if (r.error) j["error"] = engine::ErrorToJson(*r.error);
  return j;
}

Json EncodeRegistration(const std::string& launch_id) {
  // A default Json is null, so without object() an empty launch id would be sent as null instead
  // of {}.
  Json j = Json::object();
  if (!launch_id.empty()) j["launch_id"] = launch_id;
  return j;
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// {"Lease": ..., "Part": ...}.
Json EncodePartRef(const std::string& lease, const std::string& part) { return Json{{"Lease", lease}, {"Part", part}}; }

Json EncodeRestoreRef(const std::string& token, const std::string& lease) {
  return Json{{"Token", token}, {"Lease", lease}};
}

Json EncodeImport(const clip::Snapshot& s) {
  Json j = clip::ToJson(s);
  // JSON text cannot hold arbitrary bytes, so the PNG travels as base64; DecodeImport reverses
  // this.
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
  // Str has already failed on a missing disposition; the empty() test also rejects one sent as "".
  // The two ids may be absent and are then empty.
  if (!r.ok() || out.disposition.empty()) return Fail(Bad());
  return out;
}

Result<engine::ApplyTicket> DecodeApplyTicket(const JsonIn& v) {
  Reader r(v);
  engine::ApplyTicket t;
  t.token = r.Str("Token", true);
  t.content_id = r.Str("ContentID", true);
  t.lease_id = r.Str("LeaseID", true);
  // The content id has to be present but may be "", while the token and the lease id must hold
  // text.
  if (!r.ok() || t.token.empty() || t.lease_id.empty()) return Fail(Bad());
  return t;
}

Result<engine::content::ContentHandle> DecodeContentHandle(const JsonIn& v) {
  Reader r(v);
  engine::content::ContentHandle h;
  h.LeaseID = r.Str("lease_id", true);
  const JsonIn* c = r.Find("content");
  // This check comes before the nested Reader because `c` is dereferenced there.
  if (!r.ok() || c == nullptr || h.LeaseID.empty()) return Fail(Bad());
  Reader cr(*c);
  h.Content.ID = cr.Str("id", true);
  h.Content.TotalSize = cr.Int("total_size");
  if (const JsonIn* app = cr.Find("source_application")) {
    // The source application is a structured value here, parsed by its own module, whereas
    // DecodeReceivedList takes it as a plain string.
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
      // One bad part rejects the whole handle, so a caller never gets a shortened part list.
      if (!pr.ok() || d.Size < 0) return Fail(Bad());
      h.Content.Parts.push_back(std::move(d));
    }
  }
  // If a member of `content` had the wrong type, the lookups after it returned nullptr and the
  // parts loop may have been skipped; this test turns that into an error instead of a handle
  // without parts.
  if (!cr.ok() || h.Content.ID.empty() || h.Content.TotalSize < 0) return Fail(Bad());
  return h;
}

Result<std::vector<engine::ReceivedContent>> DecodeReceivedList(const JsonIn& v) {
  std::vector<engine::ReceivedContent> out;
  // Null is accepted as an empty list; any other value that is not an array fails.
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
    // An entry without content is valid and keeps the record's default content.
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
          // Braced initialisers are evaluated left to right, so the reads follow the field order
          // of PartDescriptor; reordering those fields would require reordering these reads.
          engine::PartDescriptor d{pr.Str("kind"), pr.Str("mime"), pr.Str("name"), pr.Int("size")};
          if (!pr.ok()) return Fail(Bad());
          rc.content.parts.push_back(std::move(d));
        }
      }
      // The nested Reader's failure does not reach `r`, so it is tested here, before the entry can
      // be appended.
      if (!cr.ok()) return Fail(Bad());
    }
    // Each entry must carry a non-empty receipt id, and a single entry without one fails the
    // entire list.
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

// No member is required and `kind` is not compared with the known kinds, so the caller has to
// handle an empty id or an unfamiliar kind.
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
    // A snapshot that is present but does not parse fails the command; an absent one leaves the
    // optional unset.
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
  // Null gives an empty list here. Reader::Strs never passes null on, since Find has already
  // filtered it out.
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

// Accepts a non-negative JSON integer or its plain decimal text, the latter because some JSON
// readers lose precision above 2^53. Floats, booleans and null fail.
Result<uint64_t> DecodeUint(const JsonIn& v) {
  // This test has to come first: is_number_integer() is also true for unsigned values, and one
  // above the int64 maximum would turn negative in the signed branch and be rejected.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return Fail(Bad());
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The largest uint64, 18446744073709551615, has 20 digits, so longer text cannot fit. Signs,
    // spaces and exponents fail the digit test.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return Fail(Bad());
    // Each number has one spelling: "0" passes, "007" does not.
    if (s.size() > 1 && s[0] == '0') return Fail(Bad());
    uint64_t n = 0;
    for (char ch : s) {
      const uint64_t d = static_cast<uint64_t>(ch - '0');
      // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5
      // gives a limit equal to n and yields the maximum; a 6 lowers the limit to
      // 1844674407370955160, so the text is rejected.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return Fail(Bad());
      n = n * 10 + d;
    }
    return n;
  }
  return Fail(Bad());
}

// --- the host's side

Result<std::string> DecodeRegistration(const JsonIn& v) {
  // A null registration means no launch id, the same result as {}.
  if (v.is_null()) return std::string();
  Reader r(v);
  std::string id = r.Str("launch_id");
  if (!r.ok()) return Fail(Bad());
  return id;
}

Result<engine::HostCapabilities> DecodeCapabilities(const JsonIn& v) {
  Reader r(v);
  engine::HostCapabilities c;
  // Absent and empty format lists are treated alike here, unlike the id lists in
  // DecodeSubmitRequest.
  c.read_formats = r.Strs("read_formats").value_or(std::vector<std::string>{});
  c.write_formats = r.Strs("write_formats").value_or(std::vector<std::string>{});
  c.read_files = r.Bool("read_files");
  c.write_files = r.Bool("write_files");
  c.observe = r.Str("observe");
  c.apply = r.Str("apply");
  if (!r.ok()) return Fail(Bad());
  return c;
}

Result<engine::Observation> DecodeObservation(const JsonIn& v) {
  Reader r(v);
  engine::Observation o;
  o.epoch = r.Str("Epoch");
  o.sequence = r.Uint("Sequence");
  o.mode = r.Str("Mode");
  o.lease_id = r.Str("LeaseID");
  o.copy_id = r.Str("CopyID");
  o.local_only = r.Bool("LocalOnly");
  o.cancel_on_context = r.Bool("CancelOnContext");
  o.applied_token = r.Str("AppliedToken");
  if (!r.ok()) return Fail(Bad());
  return o;
}

Result<ExternalClipboardObservation> DecodeExternalObservation(const JsonIn& v) {
  // Both decoders read the same flat object; each ignores the keys that belong to the other.
  auto o = DecodeObservation(v);
  if (!o) return Fail(o.error());
  Reader r(v);
  ExternalClipboardObservation x{std::move(*o), r.Str("client_write_id")};
  if (!r.ok()) return Fail(Bad());
  return x;
}

Result<engine::ApplyRequest> DecodeApplyRequest(const JsonIn& v) {
  Reader r(v);
  engine::ApplyRequest a;
  a.receipt_id = r.Str("ReceiptID");
  a.expected_epoch = r.Str("ExpectedEpoch");
  a.expected_sequence = r.Uint("ExpectedSequence");
  a.automatic = r.Bool("Automatic");
  if (!r.ok()) return Fail(Bad());
  return a;
}

Result<engine::ApplyHistoryRequest> DecodeApplyHistoryRequest(const JsonIn& v) {
  Reader r(v);
  engine::ApplyHistoryRequest a;
  a.user_restore = r.Bool("UserRestore");
  a.history_id = r.Str("HistoryID");
  a.expected_epoch = r.Str("ExpectedEpoch");
  a.expected_sequence = r.Uint("ExpectedSequence");
  if (!r.ok()) return Fail(Bad());
  return a;
}

Result<engine::ApplyResult> DecodeApplyResult(const JsonIn& v) {
  Reader r(v);
  engine::ApplyResult a;
  a.token = r.Str("Token");
  a.outcome = r.Str("Outcome");
  a.baseline_lease_id = r.Str("BaselineLeaseID");
  a.epoch = r.Str("Epoch");
  a.sequence = r.Uint("Sequence");
  a.copy_id = r.Str("CopyID");
  a.error_code = r.Str("ErrorCode");
  if (!r.ok()) return Fail(Bad());
  return a;
}

Result<engine::SubmitContentRequest> DecodeSubmitRequest(const JsonIn& v) {
  Reader r(v);
  engine::SubmitContentRequest s;
  s.request_id = r.Str("RequestID");
  s.lease_id = r.Str("LeaseID");
  s.origin = r.Str("Origin");
  // Kept as optionals, so an absent list is not confused with an empty one.
  s.backend_ids = r.Strs("BackendIDs");
  s.device_ids = r.Strs("DeviceIDs");
  if (!r.ok()) return Fail(Bad());
  return s;
}

Result<DesktopResult> DecodeDesktopResult(const JsonIn& v) {
  Reader r(v);
  DesktopResult out;
  out.id = r.Str("id");
  out.sequence = r.Uint("sequence");
  if (const JsonIn* s = r.Find("snapshot")) {
    auto snap = clip::FromJson(*s);
    if (!snap) return Fail(Bad());
    out.snapshot = std::move(*snap);
  }
  if (const JsonIn* rs = r.Find("restore")) {
    auto d = DecodeRestoreSyncResult(*rs);
    // The nested decoder's own error is passed on unchanged.
    if (!d) return Fail(d.error());
    out.restore = std::move(*d);
  }
  if (const JsonIn* e = r.Find("error")) {
    auto err = engine::ErrorFromJson(*e);
    if (!err) return Fail(Bad());
    out.error = *err;
  }
  if (!r.ok()) return Fail(Bad());
  return out;
}

Result<clip::Snapshot> DecodeImport(const JsonIn& v) {
  if (!v.is_object()) return Fail(Bad());
  // Works on a copy because the image member is erased below and the caller's value is const.
  JsonIn own = v;
  std::string image;
  if (auto it = own.find("file_image_png"); it != own.end()) {
    if (!it->is_null()) {
      if (!it->is_string()) return Fail(Bad());
      image = it->get<std::string>();
    }
    // Erased even when null, so the snapshot parser sees only the remaining members. The text was
    // copied out beforehand, since erasing invalidates `it`.
    own.erase(it);
  }
  auto s = clip::FromJson(own);
  if (!s) return Fail(Bad());
  // A null, absent or empty image skips decoding; text that is not valid base64 fails the whole
  // import.
  if (!image.empty()) {
    auto png = encoding::Base64StdDecode(image);
    if (!png) return Fail(Bad());
    s->file_image_png.assign(png->begin(), png->end());
  }
  return s;
}

Result<PartRef> DecodePartRef(const JsonIn& v) {
  Reader r(v);
  PartRef p{r.Str("Lease"), r.Str("Part")};
  if (!r.ok()) return Fail(Bad());
  return p;
}

Result<RestoreRef> DecodeRestoreRef(const JsonIn& v) {
  Reader r(v);
  RestoreRef p{r.Str("Token"), r.Str("Lease")};
  if (!r.ok()) return Fail(Bad());
  return p;
}

Result<AdapterEvent> DecodeEvent(const JsonIn& v) {
  Reader r(v);
  AdapterEvent e{r.Str("kind"), r.Str("peer"), r.Str("info"), r.Int("time")};
  if (!r.ok()) return Fail(Bad());
  return e;
}

Json Encode(const engine::ObservationResult& r) {
  Json j;
  j["Disposition"] = r.disposition;
  j["OperationID"] = r.operation_id;
  // Only the history id is left out when empty; DecodeObservationResult reads its absence as "".
  if (!r.history_id.empty()) j["HistoryID"] = r.history_id;
  return j;
}

Json Encode(const engine::ApplyTicket& t) {
  return Json{{"Token", t.token}, {"ContentID", t.content_id}, {"LeaseID", t.lease_id}};
}

Json Encode(const engine::content::ContentHandle& h) { return engine::content::ToJson(h); }

Json Encode(const std::vector<engine::ReceivedContent>& list) {
  // Starting from array() makes an empty list [] rather than null.
  Json j = Json::array();
  for (const auto& r : list) j.push_back(engine::ReceivedToJson(r));
  return j;
}

Json Encode(const engine::RestoreSyncResult& r) {
  Json rs;
  rs["local_applied"] = r.local_applied;
  rs["sync_disposition"] = r.sync_disposition;
  if (!r.operation_id.empty()) rs["operation_id"] = r.operation_id;
  if (r.sync_error) rs["sync_error"] = engine::ErrorToJson(*r.sync_error);
  return rs;
}

Json Encode(const DesktopCommand& c) {
  Json j;
  j["id"] = c.id;
  j["kind"] = c.kind;
  // Members that do not apply to a command are omitted, and DecodeDesktopCommand reads them back
  // as unset or empty.
  if (c.snapshot) j["snapshot"] = clip::ToJson(*c.snapshot);
  if (!c.history_id.empty()) j["history_id"] = c.history_id;
  if (!c.request_id.empty()) j["request_id"] = c.request_id;
  if (!c.content_id.empty()) j["content_id"] = c.content_id;
  return j;
}

}  // namespace kivo::clipboardintegration::adapterwire
