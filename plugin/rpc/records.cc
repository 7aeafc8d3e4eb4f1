#include "plugin/rpc/records.h"

#include <set>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::rpc {
namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

Error Invalid() { return RpcError("invalid_argument"); }
Error TooMuch() { return RpcError("limit_exceeded"); }

bool ReadApp(const Members& m, std::optional<sourceapp::Application>& out) {
  const Json* r = m.Raw("source_application");
  if (!r || r->is_null()) return true;
  auto a = sourceapp::FromJson(*r);
  if (!a) return false;
  out = *a;
  return true;
}

bool ReadOptDesc(const Members& m, std::string_view k, std::optional<StreamDesc>& out) {
  StreamDesc d;
  bool has = false;
  if (!m.OptRec(k, d, has)) return false;
  if (has) out = d;
  return true;
}

bool TagOK(const std::string& t) { return !t.empty() && t.size() <= 64 && textutil::ValidUtf8(t); }

Status PolicyTags(const std::vector<std::string>& tags, bool proto) {
  if (tags.size() > 32) return Fail(proto ? ProtoErr("too many tags") : Invalid());
  for (const auto& t : tags)
    if (!TagOK(t)) return Fail(proto ? ProtoErr("bad tag") : Invalid());
  return Ok();
}

bool PartsOK(const std::vector<ActionPart>& parts) {
  for (const auto& p : parts) {
    if (p.mime.size() > 256 || !textutil::ValidUtf8(p.mime)) return false;
    if (p.size.v >= (uint64_t{1} << 63)) return false;
    if (p.name.size() > 4096 || !textutil::ValidUtf8(p.name)) return false;
  }
  return true;
}

}  // namespace

bool ValidAnnotationType(std::string_view type) { return MatchAnnotationType(type); }
bool ValidEnrichDocKind(std::string_view kind) { return kind != "base" && MatchEnrichDocKind(kind); }

// ---- start-up ----------------------------------------------------------------

bool Init::FromJson(const Json& j) {
  Members m(j);
  if (!m.Only({"config", "events"}) || !m.Strings("events", events)) return false;
  if (const Json* c = m.Raw("config"); c && !c->is_null()) {
    if (!c->is_object()) return false;
    config = *c;
  }
  return true;
}
OJson Init::ToJson() const {
  OJson j = OJson::object();
  j["config"] = OJson::parse(config.dump());
  j["events"] = StringsJson(events);
  return j;
}

bool Notify::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"message"}) && m.Str("message", message);
}
OJson Notify::ToJson() const {
  OJson j = OJson::object();
  j["message"] = message;
  return j;
}

bool OpenActionPart::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"index"}) && m.Int("index", index);
}
OJson OpenActionPart::ToJson() const {
  OJson j = OJson::object();
  j["index"] = index;
  return j;
}

// ---- items -------------------------------------------------------------------

bool Origin::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"kind", "device_id", "plugin_id"}) && m.Str("kind", kind) && m.Str("device_id", device_id) &&
         m.Str("plugin_id", plugin_id);
}
OJson Origin::ToJson() const {
  OJson j = OJson::object();
  j["kind"] = kind;
  j["device_id"] = device_id;
  j["plugin_id"] = plugin_id;
  return j;
}

bool File::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"name", "size"}) && m.Str("name", name) && m.Uint("size", size);
}
OJson File::ToJson() const {
  OJson j = OJson::object();
  j["name"] = name;
  j["size"] = rpc::ToJson(size);
  return j;
}

bool Item::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"id", "type", "text", "formats", "origin", "source_application", "files"}) && m.Str("id", id) &&
         m.Str("type", type) && ReadOptDesc(m, "text", text) && m.Strings("formats", formats) &&
         m.Rec("origin", origin) && ReadApp(m, source_application) && m.Recs("files", files);
}
OJson Item::ToJson() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["type"] = type;
  j["text"] = text ? text->ToJson() : OJson(nullptr);
  j["formats"] = StringsJson(formats);
  j["origin"] = origin.ToJson();
  if (source_application) j["source_application"] = sourceapp::ToJson(*source_application);
  j["files"] = RecsJson(files);
  return j;
}

Status Item::ValidateText(std::string_view purpose) const {
  if (!sourceapp::Validate(source_application)) return Fail(Invalid());
  if (id.empty() || id.size() > 128) return Fail(ProtoErr("bad item id"));
  if (!OneOf(type, {"text", "files", "image", "directory", "directory_reference"}))
    return Fail(ProtoErr("bad item type"));
  if (!OneOf(origin.kind, {"action", "explicit", "external", "migration", "local_system", "remote_device"}))
    return Fail(ProtoErr("bad origin"));
  if (text && (text->stream_id.v == 0 || text->purpose != purpose))
    return Fail(ProtoErr("bad stream description"));
  if (formats.size() > 4096 || files.size() > 4096) return Fail(ProtoErr("too many entries"));
  return Ok();
}

bool Policy::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"persist", "sync", "expires_at_ms", "tags"}) && m.Bool("persist", persist) &&
         m.Bool("sync", sync) && m.Uint("expires_at_ms", expires_at_ms) && m.Strings("tags", tags);
}
OJson Policy::ToJson() const {
  OJson j = OJson::object();
  j["persist"] = persist;
  j["sync"] = sync;
  j["expires_at_ms"] = rpc::ToJson(expires_at_ms);
  j["tags"] = StringsJson(tags);
  return j;
}
Status Policy::Validate() const { return PolicyTags(tags, true); }

bool ActionPart::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"mime", "file", "name", "size"}) && m.Str("mime", mime) && m.Bool("file", file) &&
         m.Str("name", name) && m.Uint("size", size);
}
OJson ActionPart::ToJson() const {
  OJson j = OJson::object();
  j["mime"] = mime;
  j["file"] = file;
  j["name"] = name;
  j["size"] = rpc::ToJson(size);
  return j;
}

// ---- processing ----------------------------------------------------------------

bool Process::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"event", "generation", "item", "policy"}) && m.Str("event", event) &&
         m.Uint("generation", generation) && m.Rec("item", item) && m.Rec("policy", policy);
}
OJson Process::ToJson() const {
  OJson j = OJson::object();
  j["event"] = event;
  j["generation"] = rpc::ToJson(generation);
  j["item"] = item.ToJson();
  j["policy"] = policy.ToJson();
  return j;
}
Status Process::Validate() const {
  if (!OneOf(event, {"clipboard.captured", "clipboard.received"})) return Fail(ProtoErr("bad event"));
  if (auto st = item.ValidateText("process_text"); !st) return st;
  return policy.Validate();
}

bool Patch::FromJson(const Json& j) {
  Members m(j);
  if (!m.Only({"generation", "persist", "sync", "expire_after_ms", "tags"}) || !m.Uint("generation", generation))
    return false;
  if (const Json* r = m.Raw("persist"); r && !r->is_null()) {
    if (!r->is_boolean()) return false;
    persist = r->get<bool>();
  }
  if (const Json* r = m.Raw("sync"); r && !r->is_null()) {
    if (!r->is_boolean()) return false;
    sync = r->get<bool>();
  }
  if (const Json* r = m.Raw("expire_after_ms"); r && !r->is_null()) {
    auto u = ParseU64(*r);
    if (!u) return false;
    expire_after_ms = *u;
  }
  if (const Json* r = m.Raw("tags"); r && !r->is_null()) {
    std::vector<std::string> t;
    if (!m.Strings("tags", t)) return false;
    tags = std::move(t);
  }
  return true;
}
OJson Patch::ToJson() const {
  OJson j = OJson::object();
  j["generation"] = rpc::ToJson(generation);
  if (persist) j["persist"] = *persist;
  if (sync) j["sync"] = *sync;
  if (expire_after_ms) j["expire_after_ms"] = rpc::ToJson(*expire_after_ms);
  if (tags) j["tags"] = StringsJson(*tags);
  return j;
}
Status Patch::Validate() const {
  if (expire_after_ms && (expire_after_ms->v < 1 || expire_after_ms->v > kMaxPatchExpireMs))
    return Fail(Invalid());
  if (tags) {
    if (!PolicyTags(*tags, false)) return Fail(Invalid());
    std::set<std::string> seen(tags->begin(), tags->end());
    if (seen.size() != tags->size()) return Fail(Invalid());
  }
  return Ok();
}

// ---- actions -------------------------------------------------------------------

bool ActionRun::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"action_id", "generation", "item", "parts"}) && m.Str("action_id", action_id) &&
         m.Uint("generation", generation) && m.Rec("item", item) && m.Recs("parts", parts);
}
OJson ActionRun::ToJson() const {
  OJson j = OJson::object();
  j["action_id"] = action_id;
  j["generation"] = rpc::ToJson(generation);
  j["item"] = item.ToJson();
  if (!parts.empty()) j["parts"] = RecsJson(parts);
  return j;
}
Status ActionRun::Validate() const {
  if (action_id.size() > 64 || !MatchActionID(action_id)) return Fail(ProtoErr("bad action id"));
  if (parts.size() > 4096) return Fail(ProtoErr("too many action parts"));
  if (!PartsOK(parts)) return Fail(ProtoErr("bad action part"));
  return item.ValidateText("process_text");
}

bool ActionExportFile::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"part_index", "suggested_name", "mime"}) && m.Int("part_index", part_index) &&
         m.Str("suggested_name", suggested_name) && m.Str("mime", mime);
}
OJson ActionExportFile::ToJson() const {
  OJson j = OJson::object();
  j["part_index"] = part_index;
  j["suggested_name"] = suggested_name;
  j["mime"] = mime;
  return j;
}

bool ActionResult::FromJson(const Json& j) {
  Members m(j);
  bool has = false;
  ActionExportFile e;
  if (!m.Only({"generation", "effect", "text", "url", "notice", "export"}) || !m.Uint("generation", generation) ||
      !m.Str("effect", effect) || !ReadOptDesc(m, "text", text) || !m.Str("url", url) ||
      !m.Str("notice", notice) || !m.OptRec("export", e, has))
    return false;
  if (has) export_file = e;
  return true;
}
OJson ActionResult::ToJson() const {
  OJson j = OJson::object();
  j["generation"] = rpc::ToJson(generation);
  jsonutil::PutIfNotEmpty(j, "effect", effect);
  if (text) j["text"] = text->ToJson();
  jsonutil::PutIfNotEmpty(j, "url", url);
  jsonutil::PutIfNotEmpty(j, "notice", notice);
  if (export_file) j["export"] = export_file->ToJson();
  return j;
}

// ---- events --------------------------------------------------------------------

bool Event::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"kind", "item_id", "at_ms"}) && m.Str("kind", kind) && m.Str("item_id", item_id) &&
         m.Uint("at_ms", at_ms);
}
OJson Event::ToJson() const {
  OJson j = OJson::object();
  j["kind"] = kind;
  j["item_id"] = item_id;
  j["at_ms"] = rpc::ToJson(at_ms);
  return j;
}
Status Event::Validate() const {
  if (kind.empty() || kind.size() > 128 || item_id.size() > 128) return Fail(ProtoErr("bad event"));
  return Ok();
}

// ---- enrichment ------------------------------------------------------------------

bool Enrich::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"trigger", "generation", "item", "parts"}) && m.Str("trigger", trigger) &&
         m.Uint("generation", generation) && m.Rec("item", item) && m.Recs("parts", parts);
}
OJson Enrich::ToJson() const {
  OJson j = OJson::object();
  j["trigger"] = trigger;
  j["generation"] = rpc::ToJson(generation);
  j["item"] = item.ToJson();
  if (!parts.empty()) j["parts"] = RecsJson(parts);
  return j;
}
Status Enrich::Validate() const {
  if (!OneOf(trigger, {"on_commit", "on_demand", "manual"})) return Fail(ProtoErr("bad enrich trigger"));
  if (parts.size() > 4096) return Fail(ProtoErr("too many enrich parts"));
  if (!PartsOK(parts)) return Fail(ProtoErr("bad enrich part"));
  return item.ValidateText("enrich_text");
}

bool EnrichSearchDoc::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"kind", "text"}) && m.Str("kind", kind) && m.Str("text", text);
}
OJson EnrichSearchDoc::ToJson() const {
  OJson j = OJson::object();
  j["kind"] = kind;
  j["text"] = text;
  return j;
}

bool EnrichAssetDesc::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"key", "mime", "stream"}) && m.Str("key", key) && m.Str("mime", mime) && m.Rec("stream", stream);
}
OJson EnrichAssetDesc::ToJson() const {
  OJson j = OJson::object();
  j["key"] = key;
  j["mime"] = mime;
  j["stream"] = stream.ToJson();
  return j;
}

bool EnrichAnnotation::FromJson(const Json& j) {
  Members m(j);
  if (!m.Only({"type", "payload", "assets"}) || !m.Str("type", type) || !m.Recs("assets", assets)) return false;
  if (const Json* p = m.Raw("payload"); p && !p->is_null()) payload = p->dump();
  return true;
}
OJson EnrichAnnotation::ToJson() const {
  OJson j = OJson::object();
  j["type"] = type;
  j["payload"] = payload.empty() ? OJson(nullptr) : OJson::parse(payload, nullptr, false);
  if (!assets.empty()) j["assets"] = RecsJson(assets);
  return j;
}

bool EnrichResult::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"generation", "status", "search_docs", "add_tags", "annotations"}) &&
         m.Uint("generation", generation) && m.Str("status", status) && m.Recs("search_docs", search_docs) &&
         m.Strings("add_tags", add_tags) && m.Recs("annotations", annotations);
}
OJson EnrichResult::ToJson() const {
  OJson j = OJson::object();
  j["generation"] = rpc::ToJson(generation);
  j["status"] = status;
  if (!search_docs.empty()) j["search_docs"] = RecsJson(search_docs);
  if (!add_tags.empty()) j["add_tags"] = StringsJson(add_tags);
  if (!annotations.empty()) j["annotations"] = RecsJson(annotations);
  return j;
}

Status EnrichResult::Validate() const {
  if (status == "skipped") {
    if (!search_docs.empty() || !add_tags.empty() || !annotations.empty()) return Fail(Invalid());
    return Ok();
  }
  if (status != "ok") return Fail(Invalid());
  if (search_docs.size() > 16) return Fail(TooMuch());
  uint64_t text_total = 0;
  for (const auto& d : search_docs) {
    if (!ValidEnrichDocKind(d.kind) || d.text.empty() || !textutil::ValidUtf8(d.text)) return Fail(Invalid());
    text_total += d.text.size();
    if (d.text.size() > 65536 || text_total > 262144) return Fail(TooMuch());
  }
  if (add_tags.size() > 32) return Fail(TooMuch());
  std::set<std::string> tags;
  for (const auto& t : add_tags)
    if (!TagOK(t) || !tags.insert(t).second) return Fail(Invalid());
  if (annotations.size() > 8) return Fail(TooMuch());
  std::set<std::string> types;
  uint64_t asset_total = 0;
  for (const auto& a : annotations) {
    if (!ValidAnnotationType(a.type) || !types.insert(a.type).second) return Fail(Invalid());
    if (a.payload.empty() || a.payload.size() > 262144) return Fail(Invalid());
    if (a.assets.size() > 8) return Fail(TooMuch());
    std::set<std::string> keys;
    for (const auto& s : a.assets) {
      if (!MatchEnrichName(s.key) || !keys.insert(s.key).second) return Fail(Invalid());
      if (!OneOf(s.mime, {"image/png", "image/jpeg", "image/webp"})) return Fail(Invalid());
      if (s.stream.stream_id.v == 0 || s.stream.purpose != "enrich_asset") return Fail(Invalid());
      if (s.stream.size.v == 0 || s.stream.size.v > 262144) return Fail(TooMuch());
      asset_total += s.stream.size.v;
      if (asset_total > 524288) return Fail(TooMuch());
    }
  }
  return Ok();
}

}  // namespace kivo::rpc
