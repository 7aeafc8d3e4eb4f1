/*
 * Rebuilds a Config from the JSON record that ToJson makes. One Reader per JSON object looks up
 * members, checks their types and writes into the matching fields; readers for nested objects come
 * from Sub and share a single error slot. A type error does not stop the walk: it is noted with
 * its dotted path, later ones are ignored, and ConfigFromJson looks at the slot once all sections
 * are read. An instance's config is free-form, so it is turned into TOML values by two functions
 * that call each other.
 */
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/localconfig/encode.h"

namespace kivo::localconfig {
namespace {

using J = nlohmann::json;

// Reads one JSON object, remembering the first type error with its path.
class Reader {
 public:
  // A null obj stands for a section that is missing or of the wrong type; such a reader finds no
  // members and leaves each field as it was. Neither the JSON nor the error slot is owned, so both
  // must outlive the reader.
  Reader(const J* obj, std::string path, std::optional<Error>* err) : obj_(obj), path_(std::move(path)), err_(err) {}

  // Returns nullptr for a missing member and also for one whose value is JSON null, so a null
  // leaves the field untouched and is not a type error.
  const J* Member(const char* key) const {
    if (obj_ == nullptr || !obj_->is_object()) return nullptr;
    auto it = obj_->find(key);
    return it == obj_->end() || it->is_null() ? nullptr : &*it;
  }
  // The root reader has an empty path and adds no leading dot. Going down through desktop and cue
  // gives names such as desktop.cue.duration_ms.
  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  // Keeps the first error and drops later ones, so the order of the reads decides which is
  // reported. A text value in sync.relay.max_bytes gives "sync.relay.max_bytes: expected an
  // integer".
  void Bad(const char* key, const char* want) const {
    if (!*err_) *err_ = Error::New(fmt::format("{}: expected {}", Path(key), want));
  }

  void Str(const char* key, std::string& out) const {
    // The cast to void gives both branches of the conditional the same type, since Bad returns
    // nothing. On a wrong type the field keeps its old value.
    if (const J* m = Member(key)) m->is_string() ? void(out = m->get<std::string>()) : Bad(key, "a string");
  }
  void Bool(const char* key, bool& out) const {
    if (const J* m = Member(key)) m->is_boolean() ? void(out = m->get<bool>()) : Bad(key, "a boolean");
  }
  // A missing member leaves the optional as it was, so "not set" survives the trip through JSON
  // and does not turn into false.
  void OptBool(const char* key, std::optional<bool>& out) const {
    if (const J* m = Member(key)) m->is_boolean() ? void(out = m->get<bool>()) : Bad(key, "a boolean");
  }
  void Int(const char* key, int64_t& out) const {
    // The test is on the JSON type, not on the value: 5 is accepted, while 5.0 is parsed as a
    // floating-point number and refused.
    if (const J* m = Member(key)) m->is_number_integer() ? void(out = m->get<int64_t>()) : Bad(key, "an integer");
  }
  // A missing list leaves out unchanged, whereas an empty array clears it. If an element has the
  // wrong type, out keeps the elements before it, which does no harm because the noted error makes
  // ConfigFromJson drop the record.
  void Strings(const char* key, std::vector<std::string>& out) const {
    const J* m = Member(key);
    if (m == nullptr) return;
    if (!m->is_array()) return Bad(key, "an array of strings");
    out.clear();
    for (const auto& e : *m) {
      if (!e.is_string()) return Bad(key, "an array of strings");
      out.push_back(e.get<std::string>());
    }
  }
  // Always gives back a usable reader, so calls can be chained without checks. If cue is the
  // number 3, the error is "desktop.cue: expected an object" and the reads below it find nothing
  // and add no further errors.
  Reader Sub(const char* key) const {
    const J* m = Member(key);
    if (m != nullptr && !m->is_object()) {
      Bad(key, "an object");
      m = nullptr;
    }
    return Reader(m, Path(key), err_);
  }
  // For a reader made by Sub this is either null or a JSON object, so callers can walk its members
  // after a null check alone.
  const J* obj() const { return obj_; }

 private:
  const J* obj_;
  std::string path_;
  std::optional<Error>* err_;
};

// Declared ahead because InsertJson and JsonToTable call each other for nested objects.
toml::table JsonToTable(const J& j);

// TOML has no null, so a null value matches no branch and the key is left out of the table.
void InsertJson(toml::table& t, const std::string& key, const J& v) {
  // The integer test has to come before the general number test, which is true for integers too;
  // in the other order 7 would be stored as 7.0.
  if (v.is_boolean()) {
    t.insert_or_assign(key, v.get<bool>());
  } else if (v.is_number_integer()) {
    t.insert_or_assign(key, v.get<int64_t>());
  } else if (v.is_number()) {
    t.insert_or_assign(key, v.get<double>());
  } else if (v.is_string()) {
    t.insert_or_assign(key, v.get<std::string>());
  } else if (v.is_object()) {
    t.insert_or_assign(key, JsonToTable(v));
  } else if (v.is_array()) {
    toml::table holder;
    toml::array a;
    for (const auto& e : v) {
      // Array elements take the same conversion as members: each goes into a one-key table first
      // and is then copied out. visit passes the node in its concrete type, which push_back needs.
      // The check on get covers an element that put nothing into the table.
      toml::table one;
      InsertJson(one, "v", e);
      if (toml::node* n = one.get("v")) n->visit([&](const auto& concrete) { a.push_back(concrete); });
    }
    t.insert_or_assign(key, std::move(a));
  }
}

// j must be an object, since only objects have keys to walk. Both callers have tested that before
// the call.
toml::table JsonToTable(const J& j) {
  toml::table t;
  for (auto it = j.begin(); it != j.end(); ++it) InsertJson(t, it.key(), it.value());
  return t;
}

// The sections are read in the record's own order (desktop first, the
// external API last); the first type error met is the one reported.

// An object of one JSON type of value, appended in the object's order.
template <class T, class Out>
void readMap(const Reader& parent, const char* key, const char* want, Out& out) {
  const J* m = parent.Sub(key).obj();
  if (m == nullptr) return;
  for (auto it = m->begin(); it != m->end(); ++it) {
    // T may be bool or std::string; any other type would be tested as a string here. A null entry
    // counts as a wrong type, although Member treats null as missing.
    bool ok = std::is_same_v<T, bool> ? it.value().is_boolean() : it.value().is_string();
    // Reports the path of the whole map, not of the entry, for example "desktop.tag_colors:
    // expected an object of strings". Entries read so far stay in out.
    if (!ok) return parent.Bad(key, want);
    out.Append(it.key(), it.value().template get<T>());
  }
}

// Takes the error slot as an extra argument because the shortcuts reader below is built directly
// and not through Sub.
void readDesktop(const Reader& root, Desktop& dk, std::optional<Error>* err) {
  Reader d = root.Sub("desktop");
  d.Str("color_mode", dk.color_mode);
  d.Str("tray_icon", dk.tray_icon);
  d.Str("update_channel", dk.update_channel);
  d.Str("language", dk.language);
  d.Str("quick_panel_double_tap", dk.quick_panel_double_tap);
  d.Str("quick_panel_shortcut", dk.quick_panel_shortcut);
  d.Str("quick_panel_position", dk.quick_panel_position);
  d.Str("mode", dk.mode);
  d.Bool("launch_at_login", dk.launch_at_login);
  d.Bool("start_in_background", dk.start_in_background);
  d.Bool("system_window_frame", dk.system_window_frame);
  readMap<std::string>(d, "tag_colors", "an object of strings", dk.tag_colors);
  readMap<bool>(d, "tag_sidebar", "an object of booleans", dk.tag_sidebar);
  if (const J* sc = d.Sub("shortcuts").obj()) {
    // The longer path lets an error name the single shortcut, as in desktop.shortcuts.copy. An
    // entry whose value is null is still added, with an empty list.
    Reader r(sc, d.Path("shortcuts"), err);
    for (auto it = sc->begin(); it != sc->end(); ++it) {
      std::vector<std::string> v;
      r.Strings(it.key().c_str(), v);
      dk.shortcuts.Append(it.key(), std::move(v));
    }
  }
  Reader n = d.Sub("notifications");
  n.OptBool("enabled", dk.notifications.enabled);
  n.OptBool("device_pairing", dk.notifications.device_pairing);
  Reader cue = d.Sub("cue");
  cue.OptBool("enabled", dk.cue.enabled);
  cue.Int("duration_ms", dk.cue.duration_ms);
  cue.Str("shortcut", dk.cue.shortcut);
  cue.OptBool("allow_local_copy", dk.cue.allow_local_copy);
  Reader st = d.Sub("stack");
  st.Str("display_mode", dk.stack.display_mode);
  st.OptBool("intercept_paste", dk.stack.intercept_paste);
  Reader qo = d.Sub("quick_open");
  qo.OptBool("url", dk.quick_open.url);
  qo.OptBool("reveal", dk.quick_open.reveal);
  qo.OptBool("file", dk.quick_open.file);
  qo.OptBool("app", dk.quick_open.app);
  qo.OptBool("reveal_path", dk.quick_open.reveal_path);
  qo.OptBool("email", dk.quick_open.email);
}

void readTelemetry(const Reader& root, Config& c) {
  root.Sub("logging").Str("level", c.logging.level);
  Reader tl = root.Sub("telemetry");
  tl.Bool("enabled", c.telemetry.enabled);
  tl.Str("endpoint", c.telemetry.endpoint);
  tl.Sub("logs").Bool("enabled", c.telemetry.logs.enabled);
  // Asking for the same section twice is harmless: if logs has the wrong type, Bad keeps the first
  // report.
  tl.Sub("logs").Str("level", c.telemetry.logs.level);
  tl.Sub("metrics").Bool("enabled", c.telemetry.metrics.enabled);
  tl.Sub("analytics").Bool("enabled", c.telemetry.analytics.enabled);
  tl.Sub("traces").Bool("enabled", c.telemetry.traces.enabled);
}

void readSync(const Reader& root, Sync& sync) {
  Reader sy = root.Sub("sync");
  sy.Sub("directories").Bool("automatic", sync.directories.automatic);
  sy.Sub("lan_direct").Bool("enabled", sync.lan_direct.enabled);
  Reader re = sy.Sub("relay");
  re.Bool("enabled", sync.relay.enabled);
  re.Str("url", sync.relay.url);
  // The record carries these flags in place of the key, so the decoded Config does not hold the
  // access key even when access_key_set is true. EncodeToml on such a record has no key to write.
  re.Bool("access_key_set", sync.relay.access_key_set);
  re.Bool("env_access_key_set", sync.relay.env_access_key_set);
  re.OptBool("official_mode", sync.relay.official_mode);
  re.Int("max_bytes", sync.relay.max_bytes);
  sy.Int("cross_network_file_max_bytes", sync.cross_network_file_max_bytes);
  sy.Bool("automatic", sync.automatic);
  sy.Bool("on_restore", sync.on_restore);
  sy.Bool("files", sync.files);
  sy.Bool("enabled", sync.enabled);
  sy.Bool("introductions", sync.introductions);
  sy.Str("derp_map_url", sync.derp_map_url);
}

// Pairs each key with a pointer to its field, which must be non-null. The list lives only as long
// as the call, so the pointers are used at once and not kept.
void readOptBools(const Reader& r, std::initializer_list<std::pair<const char*, std::optional<bool>*>> fields) {
  for (auto [key, field] : fields) r.OptBool(key, *field);
}

builtinpreview::Settings readPreview(const Reader& p) {
  builtinpreview::Settings ps;
  readOptBools(p, {{"link_preview", &ps.link_preview},
                   {"fetch_favicon", &ps.fetch_favicon},
                   {"fetch_thumbnail", &ps.fetch_thumbnail},
                   {"otp_preview", &ps.otp_preview},
                   {"color_preview", &ps.color_preview},
                   {"json_preview", &ps.json_preview},
                   {"qr_preview", &ps.qr_preview},
                   {"video_preview", &ps.video_preview},
                   {"archive_preview", &ps.archive_preview},
                   {"csv_preview", &ps.csv_preview},
                   {"spreadsheet_preview", &ps.spreadsheet_preview}});
  p.Int("request_timeout_sec", ps.request_timeout_sec);
  // The member is tested first because the field is optional: without the test a missing list
  // would become a present, empty one. An explicit [] does give a present, empty list.
  if (p.Member("excluded_domains")) {
    std::vector<std::string> v;
    p.Strings("excluded_domains", v);
    ps.excluded_domains = std::move(v);
  }
  return ps;
}

// The lists here are plain vectors, so a missing list and an empty one give the same result and
// need no test like the one for excluded_domains.
builtinsecurity::Settings readSecurity(const Reader& p) {
  builtinsecurity::Settings ss;
  p.Str("mode", ss.mode);
  p.Int("expire_seconds", ss.expire_seconds);
  p.Str("tag", ss.tag);
  readOptBools(p, {{"intercept_received", &ss.intercept_received},
                   {"notify", &ss.notify},
                   {"detect_private_keys", &ss.detect_private_keys},
                   {"detect_tokens_and_jwt", &ss.detect_tokens_and_jwt},
                   {"detect_connection_strings", &ss.detect_connection_strings},
                   {"detect_credentials", &ss.detect_credentials},
                   {"detect_password_managers", &ss.detect_password_managers},
                   {"detect_sensitive_files", &ss.detect_sensitive_files}});
  p.Int("max_scan_bytes", ss.max_scan_bytes);
  p.Strings("blocked_apps", ss.blocked_apps);
  p.Strings("allowed_apps", ss.allowed_apps);
  p.Strings("custom_patterns", ss.custom_patterns);
  p.Strings("custom_keywords", ss.custom_keywords);
  return ss;
}

Instance readInstance(const Reader& ir, std::optional<Error>* err) {
  Instance in;
  ir.Str("implementation", in.implementation);
  ir.OptBool("enabled", in.enabled);
  ir.Str("on_error", in.on_error);
  ir.OptBool("cue_allow_local_copy", in.cue_allow_local_copy);
  Reader s = ir.Sub("sync");
  s.OptBool("text", in.sync.text);
  s.OptBool("images", in.sync.images);
  s.OptBool("files", in.sync.files);
  s.Int("auto_file_max_bytes", in.sync.auto_file_max_bytes);
  // A missing config leaves the pointer null, while {} gives a table with no entries, in line with
  // ToJson, which sends the empty table. The table is const, so it cannot be changed through this
  // pointer.
  if (const J* cfg = ir.Sub("config").obj()) in.config = std::make_shared<const toml::table>(JsonToTable(*cfg));
  if (const J* rules = ir.Member("rules")) {
    if (!rules->is_array()) {
      ir.Bad("rules", "an array of objects");
    } else {
      for (const auto& rj : *rules) {
        // The path has no index, so a bad field in any rule of p.x is reported as
        // plugins.instances.p.x.rules.pattern.
        Reader rr(&rj, ir.Path("rules"), err);
        builtinclassify::Rule r;
        rr.Str("pattern", r.pattern);
        rr.Str("tag", r.tag);
        in.rules.push_back(std::move(r));
      }
    }
  }
  ir.Strings("disabled_default_tags", in.disabled_default_tags);
  ir.Strings("enabled_optional_tags", in.enabled_optional_tags);
  // Sub also returns a reader when the member is missing, and readPreview would then give a
  // settings record with nothing set. The test keeps an absent preview apart from an empty one;
  // the same goes for security.
  if (ir.Member("preview")) in.preview = readPreview(ir.Sub("preview"));
  if (ir.Member("security")) in.security = readSecurity(ir.Sub("security"));
  return in;
}

void readPlugins(const Reader& root, Plugins& plugins, std::optional<Error>* err) {
  Reader pl = root.Sub("plugins");
  pl.Strings("lua", plugins.lua);
  pl.Strings("order", plugins.order);
  pl.Str("on_error", plugins.on_error);
  pl.Str("mirror_url", plugins.mirror_url);
  Reader insts = pl.Sub("instances");
  if (const J* io = insts.obj()) {
    for (auto it = io->begin(); it != io->end(); ++it) {
      // Sub checks that each instance is an object and reports, for example,
      // "plugins.instances.p.x: expected an object". The ID goes into the path as it is, so dots
      // in it look like further levels.
      plugins.instances.Append(it.key(), readInstance(insts.Sub(it.key().c_str()), err));
    }
  }
}

// Reads two top-level sections, history and storage; each may be missing without affecting the
// other.
void readStorage(const Reader& root, Config& c) {
  Reader h = root.Sub("history");
  h.Bool("auto_cleanup", c.history.auto_cleanup);
  h.Int("retention_days", c.history.retention_days);
  h.Int("max_items", c.history.max_items);
  h.Strings("excluded_tags", c.history.excluded_tags);
  Reader sto = root.Sub("storage");
  sto.Int("max_bytes", c.storage.max_bytes);
  sto.Str("inbox", c.storage.inbox);
}

void readExternalApi(const Reader& root, ExternalAPI& ea) {
  Reader r = root.Sub("external_api");
  r.Bool("enabled", ea.enabled);
  r.Str("listen", ea.listen);
  r.Bool("allow_read", ea.allow_read);
  r.Bool("allow_write", ea.allow_write);
  // The listener's state is read along with the settings, so a client sees it in the same record.
  // These members come from JSON alone; ToTomlTable does not write them.
  r.Bool("listening", ea.listening);
  r.Str("listen_error", ea.listen_error);
  r.Str("listen_warning", ea.listen_warning);
}

}  // namespace

// The input must be an object, even if an empty one; {} is accepted and gives the starting values
// of a Config.
Result<Config> ConfigFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("config: expected an object"));
  std::optional<Error> err;
  // Starts from an empty Config and not from Default(), because a missing member means that ToJson
  // left out an empty value, not that the default applies.
  Config c;
  Reader root(&j, "", &err);
  readDesktop(root, c.desktop, &err);
  readTelemetry(root, c);
  root.Str("device_name", c.device_name);
  root.Str("rendezvous_url", c.rendezvous_url);
  readSync(root, c.sync);
  readPlugins(root, c.plugins, &err);
  readStorage(root, c);
  readExternalApi(root, c.external_api);
  // Checked once at the end, since the reads above go on after an error. A record with a type
  // error gives no Config at all, so the partly filled c never reaches the caller.
  if (err) return Fail(*err);
  return c;
}

}  // namespace kivo::localconfig
