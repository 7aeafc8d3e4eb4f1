/*
 * Turns the text of config.toml into a checked Config, or into one error that says where and what
 * is wrong. ParseWithMeta reads the TOML tree and fills a Document with defaults, and a Decoder
 * then walks the tree in file order and writes what it finds over them. The walk doesn't stop at a
 * bad value: the Decoder gathers errors and unknown keys, and ParseWithMeta looks at them once the
 * walk is over. Normalize then moves deprecated settings to their current places, and it must run
 * before Validate, which sees the final values. The tree has to outlive the walk, because the
 * decoding code borrows keys and nodes from it.
 */
#include "internal/localconfig/parse.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "internal/localconfig/size.h"
#include "internal/localconfig/toml_read.h"
#include "internal/localconfig/validate.h"

namespace kivo::localconfig {
namespace {

using Path = std::vector<std::string>;

struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator<(const Pos& o) const { return std::tie(line, column) < std::tie(o.line, o.column); }
};

Pos PosOf(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// Tells whether a key part can stand unquoted in a TOML key path. The ranges are spelled out so
// that the answer doesn't depend on the locale. An empty part isn't bare, since it would vanish
// between two dots.
bool BarePart(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns a copy, so a loop can go on using the parent path for the next sibling.
Path Child(const Path& p, std::string_view k) {
  Path out = p;
  out.emplace_back(k);
  return out;
}

// Borrows from the table it was made from: both key and node dangle once that table is gone. Code
// that keeps a key for longer must copy it, as Unknown and the Append calls do.
struct Entry {
  Pos pos;
  std::string_view key;
  const toml::node* node;
};

// A table's entries in file order.
std::vector<Entry> Entries(const toml::table& t) {
  std::vector<Entry> out;
  out.reserve(t.size());
  for (const auto& [k, v] : t) out.push_back({PosOf(k.source()), k.str(), &v});
  // A toml::table iterates in key order, not file order, so the entries are sorted by where their
  // keys stand. This gives the insertion-ordered maps filled from them the order of the file.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pos < b.pos; });
  return out;
}

// The reading document: the configuration's keys plus the legacy ones.
struct Document {
  // Starts as Default(), so a key that the file leaves out keeps its default value.
  Config config;
  History history;  // the [history] table, current keys
  // This and the fields below hold values of deprecated keys until Normalize merges them into
  // config. Zero stands both for a missing key and for a written 0; where the difference matters,
  // Normalize asks Defined.
  int64_t history_max_bytes = 0;
  std::string inbox;
  int64_t limits_max_file_bytes = 0;
  int64_t limits_max_total_bytes = 0;
  int64_t file_cache_max_bytes = 0;
};

// Writes values into the Document and records what it can't accept. The scalar readers leave their
// target untouched when the type is wrong, and decoding carries on, so the result may be used only
// when error_ and unknown_ are both empty.
class Decoder {
 public:
  void Unknown(const Entry& e, const Path& parent) {
    // The path is turned into text at once, because the key is only a view into the tree. The
    // position goes with it for the sort in ParseWithMeta.
    unknown_.push_back({e.pos, KeyPathText(Child(parent, e.key))});
  }

  // Keeps the decode error that comes first in the file.
  void TypeError(const toml::node& n, const Path& path, std::string_view msg) {
    Pos p = PosOf(n.source());
    if (!error_ || p < error_pos_) {
      error_pos_ = p;
      error_ = fmt::format("toml: line {}, column {}: {}: {}", p.line, p.column, KeyPathText(path), msg);
    }
  }

  void String(const toml::node& n, const Path& path, std::string& out) {
    if (auto s = n.as_string()) {
      out = s->get();
    } else {
      TypeError(n, path, "expected a string");
    }
  }
  void Bool(const toml::node& n, const Path& path, bool& out) {
    if (auto b = n.as_boolean()) {
      out = b->get();
    } else {
      TypeError(n, path, "expected a boolean");
    }
  }
  // Sets the optional only when the file holds a boolean, so "not written" stays distinct from
  // "written as false". The type is checked first because Bool needs a plain bool to write to.
  void OptBool(const toml::node& n, const Path& path, std::optional<bool>& out) {
    bool v = false;
    if (n.is_boolean()) {
      Bool(n, path, v);
      out = v;
    } else {
      TypeError(n, path, "expected a boolean");
    }
  }
  void Int(const toml::node& n, const Path& path, int64_t& out) {
    if (auto i = n.as_integer()) {
      out = i->get();
    } else {
      TypeError(n, path, "expected an integer");
    }
  }
  // Takes either a plain integer, read as bytes, or a string for ParseSize, whose own error text
  // becomes the message. An integer isn't checked for sign or range here: a negative one gets
  // through and is left to Normalize or Validate.
  void Size(const toml::node& n, const Path& path, int64_t& out) {
    if (auto i = n.as_integer()) {
      out = i->get();
    } else if (auto s = n.as_string()) {
      auto v = ParseSize(s->get());
      if (v) {
        out = *v;
      } else {
        TypeError(n, path, v.error().Text());
      }
    } else {
      TypeError(n, path, "must be a number of bytes or a string like \"512MB\"");
    }
  }
  void StringList(const toml::node& n, const Path& path, std::vector<std::string>& out) {
    const toml::array* a = n.as_array();
    if (!a) return TypeError(n, path, "expected an array of strings");
    // The list in the file replaces the default list instead of adding to it. Clearing comes after
    // the array check, so a value of another type leaves the old list in place.
    out.clear();
    out.reserve(a->size());
    for (const auto& e : *a) {
      if (auto s = e.as_string()) {
        out.push_back(s->get());
      } else {
        // The error points at the bad element but names the path of the whole list. For ["a", 3]
        // the position is that of the 3, and out is left holding "a".
        return TypeError(e, path, "expected an array of strings");
      }
    }
  }
  // Gives the node as a table, or records the error and returns null, so callers can skip the
  // section with a plain if.
  const toml::table* Table(const toml::node& n, const Path& path) {
    if (auto t = n.as_table()) return t;
    TypeError(n, path, "expected a table");
    return nullptr;
  }

  // The settings types are written with their namespace because inside this class names such as
  // Desktop, Sync and Instance mean the methods.
  void Desktop(const toml::table& t, const Path& p, localconfig::Desktop& d);
  void Logging(const toml::table& t, const Path& p, observability::Logging& l);
  void Telemetry(const toml::table& t, const Path& p, observability::Telemetry& tl);
  void Sync(const toml::table& t, const Path& p, localconfig::Sync& s);
  void Plugins(const toml::table& t, const Path& p, localconfig::Plugins& pl);
  void Instance(const toml::table& t, const Path& p, localconfig::Instance& in);
  void Preview(const toml::table& t, const Path& p, builtinpreview::Settings& s);
  void Security(const toml::table& t, const Path& p, builtinsecurity::Settings& s);
  void History(const toml::table& t, const Path& p, Document& doc);
  void Root(const toml::table& t, Document& doc);

  // Read by ParseWithMeta after the walk. error_pos_ has a meaning only while error_ is set.
  std::optional<std::string> error_;
  Pos error_pos_;
  std::vector<std::pair<Pos, std::string>> unknown_;
};

// Handles two kinds of nested table. Those with keys chosen by the user (tag_colors, tag_sidebar,
// shortcuts) accept any key and replace the default map as a whole. Those with fixed keys, such as
// notifications or cue, change just the fields written and report other keys as unknown.
void Decoder::Desktop(const toml::table& t, const Path& p, localconfig::Desktop& d) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    const toml::node& n = *e.node;
    if (e.key == "color_mode") {
      String(n, c, d.color_mode);
    } else if (e.key == "tray_icon") {
      String(n, c, d.tray_icon);
    } else if (e.key == "update_channel") {
      String(n, c, d.update_channel);
    } else if (e.key == "language") {
      String(n, c, d.language);
    } else if (e.key == "quick_panel_double_tap") {
      String(n, c, d.quick_panel_double_tap);
    } else if (e.key == "quick_panel_shortcut") {
      String(n, c, d.quick_panel_shortcut);
    } else if (e.key == "quick_panel_position") {
      String(n, c, d.quick_panel_position);
    } else if (e.key == "mode") {
      String(n, c, d.mode);
    } else if (e.key == "launch_at_login") {
      Bool(n, c, d.launch_at_login);
    } else if (e.key == "start_in_background") {
      Bool(n, c, d.start_in_background);
    } else if (e.key == "system_window_frame") {
      Bool(n, c, d.system_window_frame);
    } else if (e.key == "tag_colors") {
      if (auto tt = Table(n, c)) {
        auto entries = Entries(*tt);
        // Emptied before filling, so default entries don't mix with those of the file. It also
        // makes Append valid below: the map is empty and TOML forbids the same key twice in a
        // table.
        d.tag_colors = {};
        d.tag_colors.reserve(entries.size());
        for (const auto& te : entries) {
          std::string v;
          String(*te.node, Child(c, te.key), v);
          // The entry is added even if its value had the wrong type; the recorded error then makes
          // ParseWithMeta fail, so the empty string never reaches a caller.
          d.tag_colors.Append(std::string(te.key), std::move(v));
        }
      }
    } else if (e.key == "tag_sidebar") {
      if (auto tt = Table(n, c)) {
        d.tag_sidebar = {};
        for (const auto& te : Entries(*tt)) {
          bool v = false;
          Bool(*te.node, Child(c, te.key), v);
          d.tag_sidebar.Append(std::string(te.key), v);
        }
      }
    } else if (e.key == "shortcuts") {
      if (auto tt = Table(n, c)) {
        d.shortcuts = {};
        for (const auto& te : Entries(*tt)) {
          std::vector<std::string> v;
          StringList(*te.node, Child(c, te.key), v);
          d.shortcuts.Append(std::string(te.key), std::move(v));
        }
      }
    } else if (e.key == "notifications") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "enabled") {
            OptBool(*te.node, cc, d.notifications.enabled);
          } else if (te.key == "device_pairing") {
            OptBool(*te.node, cc, d.notifications.device_pairing);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "cue") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "enabled") {
            OptBool(*te.node, cc, d.cue.enabled);
          } else if (te.key == "duration_ms") {
            Int(*te.node, cc, d.cue.duration_ms);
          } else if (te.key == "shortcut") {
            String(*te.node, cc, d.cue.shortcut);
          } else if (te.key == "allow_local_copy") {
            OptBool(*te.node, cc, d.cue.allow_local_copy);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "stack") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "display_mode") {
            String(*te.node, cc, d.stack.display_mode);
          } else if (te.key == "intercept_paste") {
            OptBool(*te.node, cc, d.stack.intercept_paste);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "quick_open") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          auto& q = d.quick_open;
          // Maps the key to the switch it sets; null means the key is unknown. A new switch needs
          // just one more row here.
          std::optional<bool>* field = te.key == "url"           ? &q.url
                                       : te.key == "reveal"      ? &q.reveal
                                       : te.key == "file"        ? &q.file
                                       : te.key == "app"         ? &q.app
                                       : te.key == "reveal_path" ? &q.reveal_path
                                       : te.key == "email"       ? &q.email
                                                                 : nullptr;
          if (field) {
            OptBool(*te.node, cc, *field);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else {
      Unknown(e, p);
    }
  }
}

void Decoder::Logging(const toml::table& t, const Path& p, observability::Logging& l) {
  for (const auto& e : Entries(t)) {
    if (e.key == "level") {
      String(*e.node, Child(p, e.key), l.level);
    } else {
      Unknown(e, p);
    }
  }
}

void Decoder::Telemetry(const toml::table& t, const Path& p, observability::Telemetry& tl) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    if (e.key == "enabled") {
      Bool(*e.node, c, tl.enabled);
    } else if (e.key == "endpoint") {
      String(*e.node, c, tl.endpoint);
    } else if (e.key == "logs") {
      if (auto tt = Table(*e.node, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == "enabled") {
            Bool(*te.node, Child(c, te.key), tl.logs.enabled);
          } else if (te.key == "level") {
            String(*te.node, Child(c, te.key), tl.logs.level);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "metrics" || e.key == "analytics" || e.key == "traces") {
      // These three tables have the same single switch and share the code below. traces is the
      // fallback of this choice, so a name added to the condition above also needs its own case
      // here, or it would write into tl.traces. logs is handled apart because it has a level too.
      observability::Signal& s = e.key == "metrics" ? tl.metrics : e.key == "analytics" ? tl.analytics : tl.traces;
      if (auto tt = Table(*e.node, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == "enabled") {
            Bool(*te.node, Child(c, te.key), s.enabled);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else {
      Unknown(e, p);
    }
  }
}

void Decoder::Sync(const toml::table& t, const Path& p, localconfig::Sync& s) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    const toml::node& n = *e.node;
    if (e.key == "cross_network_file_max_bytes") {
      Size(n, c, s.cross_network_file_max_bytes);
    } else if (e.key == "automatic") {
      Bool(n, c, s.automatic);
    } else if (e.key == "on_restore") {
      Bool(n, c, s.on_restore);
    } else if (e.key == "files") {
      Bool(n, c, s.files);
    } else if (e.key == "enabled") {
      Bool(n, c, s.enabled);
    } else if (e.key == "introductions") {
      Bool(n, c, s.introductions);
    } else if (e.key == "derp_map_url") {
      String(n, c, s.derp_map_url);
    } else if (e.key == "directories" || e.key == "lan_direct") {
      // Both tables hold one switch, but under different names: directories takes "automatic" and
      // lan_direct takes "enabled". The field and its name are picked by the same test and must
      // stay in step. Writing directories.enabled is therefore an unknown key.
      bool& field = e.key == "directories" ? s.directories.automatic : s.lan_direct.enabled;
      std::string_view name = e.key == "directories" ? "automatic" : "enabled";
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == name) {
            Bool(*te.node, Child(c, te.key), field);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "relay") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "enabled") {
            Bool(*te.node, cc, s.relay.enabled);
          } else if (te.key == "url") {
            String(*te.node, cc, s.relay.url);
          } else if (te.key == "access_key") {
            String(*te.node, cc, s.relay.access_key);
          } else if (te.key == "max_bytes") {
            // Any size is accepted at this point; Normalize lowers values above 100 MiB and adds a
            // warning.
            Size(*te.node, cc, s.relay.max_bytes);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else {
      Unknown(e, p);
    }
  }
}

// Fills the Settings that Instance hands over freshly made, so a switch that isn't written keeps
// the initial value of that type, not one from Default().
void Decoder::Preview(const toml::table& t, const Path& p, builtinpreview::Settings& s) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    std::optional<bool>* sw = e.key == "link_preview"          ? &s.link_preview
                              : e.key == "fetch_favicon"       ? &s.fetch_favicon
                              : e.key == "fetch_thumbnail"     ? &s.fetch_thumbnail
                              : e.key == "otp_preview"         ? &s.otp_preview
                              : e.key == "color_preview"       ? &s.color_preview
                              : e.key == "json_preview"        ? &s.json_preview
                              : e.key == "qr_preview"          ? &s.qr_preview
                              : e.key == "video_preview"       ? &s.video_preview
                              : e.key == "archive_preview"     ? &s.archive_preview
                              : e.key == "csv_preview"         ? &s.csv_preview
                              : e.key == "spreadsheet_preview" ? &s.spreadsheet_preview
                                                               : nullptr;
    if (sw) {
      OptBool(*e.node, c, *sw);
    } else if (e.key == "request_timeout_sec") {
      Int(*e.node, c, s.request_timeout_sec);
    } else if (e.key == "excluded_domains") {
      std::vector<std::string> v;
      StringList(*e.node, c, v);
      s.excluded_domains = std::move(v);
    } else {
      Unknown(e, p);
    }
  }
}

// Looks each key up among the switches and then among the lists. The two sets of names don't
// overlap, so at most one of the pointers is set, and the remaining keys are handled one by one.
void Decoder::Security(const toml::table& t, const Path& p, builtinsecurity::Settings& s) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    std::optional<bool>* sw = e.key == "intercept_received"          ? &s.intercept_received
                              : e.key == "notify"                    ? &s.notify
                              : e.key == "detect_private_keys"       ? &s.detect_private_keys
                              : e.key == "detect_tokens_and_jwt"     ? &s.detect_tokens_and_jwt
                              : e.key == "detect_connection_strings" ? &s.detect_connection_strings
                              : e.key == "detect_credentials"        ? &s.detect_credentials
                              : e.key == "detect_password_managers"  ? &s.detect_password_managers
                              : e.key == "detect_sensitive_files"    ? &s.detect_sensitive_files
                                                                     : nullptr;
    std::vector<std::string>* list = e.key == "blocked_apps"      ? &s.blocked_apps
                                     : e.key == "allowed_apps"    ? &s.allowed_apps
                                     : e.key == "custom_patterns" ? &s.custom_patterns
                                     : e.key == "custom_keywords" ? &s.custom_keywords
                                                                  : nullptr;
    if (sw) {
      OptBool(*e.node, c, *sw);
    } else if (list) {
      StringList(*e.node, c, *list);
    } else if (e.key == "mode") {
      String(*e.node, c, s.mode);
    } else if (e.key == "tag") {
      String(*e.node, c, s.tag);
    } else if (e.key == "expire_seconds") {
      Int(*e.node, c, s.expire_seconds);
    } else if (e.key == "max_scan_bytes") {
      // Read with Int, not Size, so this key takes a plain number of bytes and a string such as
      // "1MB" is a type error.
      Int(*e.node, c, s.max_scan_bytes);
    } else {
      Unknown(e, p);
    }
  }
}

// Decodes one entry of plugins.instances. The same keys are accepted whatever the instance is
// called; its name appears only in the path p used for messages.
void Decoder::Instance(const toml::table& t, const Path& p, localconfig::Instance& in) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    const toml::node& n = *e.node;
    if (e.key == "implementation") {
      String(n, c, in.implementation);
    } else if (e.key == "enabled") {
      OptBool(n, c, in.enabled);
    } else if (e.key == "on_error") {
      String(n, c, in.on_error);
    } else if (e.key == "cue_allow_local_copy") {
      OptBool(n, c, in.cue_allow_local_copy);
    } else if (e.key == "disabled_default_tags") {
      StringList(n, c, in.disabled_default_tags);
    } else if (e.key == "enabled_optional_tags") {
      StringList(n, c, in.enabled_optional_tags);
    } else if (e.key == "config") {
      // The plug-in's own settings: any TOML values, nested tables included.
      if (auto tt = Table(n, c)) in.config = std::make_shared<const toml::table>(*tt);
    } else if (e.key == "sync") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "text") {
            OptBool(*te.node, cc, in.sync.text);
          } else if (te.key == "images") {
            OptBool(*te.node, cc, in.sync.images);
          } else if (te.key == "files") {
            OptBool(*te.node, cc, in.sync.files);
          } else if (te.key == "auto_file_max_bytes") {
            Size(*te.node, cc, in.sync.auto_file_max_bytes);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "rules") {
      const toml::array* a = n.as_array();
      if (!a) {
        TypeError(n, c, "expected an array of tables");
        // Goes on with the next key and leaves the rules as they were, since there is no array to
        // read.
        continue;
      }
      in.rules.clear();
      for (const auto& item : *a) {
        const toml::table* rt = item.as_table();
        if (!rt) {
          TypeError(item, c, "expected an array of tables");
          // Reading can stop here, because later elements stand further down in the file and
          // couldn't replace this error.
          break;
        }
        // A rule that lacks pattern or tag still gets through decoding, with that field at its
        // initial value.
        builtinclassify::Rule r;
        for (const auto& re : Entries(*rt)) {
          if (re.key == "pattern") {
            String(*re.node, Child(c, re.key), r.pattern);
          } else if (re.key == "tag") {
            String(*re.node, Child(c, re.key), r.tag);
          } else {
            // The path has no element index, so an unknown key x in any rule is reported as ending
            // in rules.x; only the position in error texts tells the elements apart.
            Unknown(re, c);
          }
        }
        in.rules.push_back(std::move(r));
      }
    } else if (e.key == "preview") {
      if (auto tt = Table(n, c)) {
        // Built aside and stored afterwards, so in.preview is assigned only when the file has the
        // table. An empty table counts as present and stores Settings with their initial values.
        // The security table works the same way.
        builtinpreview::Settings s;
        Preview(*tt, c, s);
        in.preview = std::move(s);
      }
    } else if (e.key == "security") {
      if (auto tt = Table(n, c)) {
        builtinsecurity::Settings s;
        Security(*tt, c, s);
        in.security = std::move(s);
      }
    } else {
      Unknown(e, p);
    }
  }
}

void Decoder::Plugins(const toml::table& t, const Path& p, localconfig::Plugins& pl) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    const toml::node& n = *e.node;
    if (e.key == "lua") {
      StringList(n, c, pl.lua);
    } else if (e.key == "order") {
      StringList(n, c, pl.order);
    } else if (e.key == "on_error") {
      String(n, c, pl.on_error);
    } else if (e.key == "mirror_url") {
      String(n, c, pl.mirror_url);
    } else if (e.key == "instances") {
      if (auto tt = Table(n, c)) {
        // Once the file has an instances table, it replaces the default instances as a whole;
        // without one, those from Default() stay.
        pl.instances = {};
        for (const auto& ie : Entries(*tt)) {
          const Path ic = Child(c, ie.key);
          // Starts from an empty Instance, not from a default instance of the same name, so fields
          // left out here don't fall back to Default().
          localconfig::Instance in;
          if (auto it = Table(*ie.node, ic)) Instance(*it, ic, in);
          pl.instances.Append(std::string(ie.key), std::move(in));
        }
      }
    } else {
      Unknown(e, p);
    }
  }
}

// Takes the whole Document because the section mixes current keys with a deprecated one: max_bytes
// goes to history_max_bytes, and the rest goes to doc.history, which Normalize copies into the
// config.
void Decoder::History(const toml::table& t, const Path& p, Document& doc) {
  for (const auto& e : Entries(t)) {
    const Path c = Child(p, e.key);
    if (e.key == "auto_cleanup") {
      Bool(*e.node, c, doc.history.auto_cleanup);
    } else if (e.key == "retention_days") {
      Int(*e.node, c, doc.history.retention_days);
    } else if (e.key == "max_items") {
      Int(*e.node, c, doc.history.max_items);
    } else if (e.key == "excluded_tags") {
      StringList(*e.node, c, doc.history.excluded_tags);
    } else if (e.key == "max_bytes") {
      Size(*e.node, c, doc.history_max_bytes);
    } else {
      Unknown(e, p);
    }
  }
}

void Decoder::Root(const toml::table& t, Document& doc) {
  // The empty path is the parent of the top-level keys, so their messages begin with the key
  // itself.
  const Path root;
  Config& cfg = doc.config;
  for (const auto& e : Entries(t)) {
    const Path c = Child(root, e.key);
    const toml::node& n = *e.node;
    if (e.key == "device_name") {
      String(n, c, cfg.device_name);
    } else if (e.key == "rendezvous_url") {
      String(n, c, cfg.rendezvous_url);
    } else if (e.key == "inbox") {
      // The deprecated top-level inbox is kept apart from storage.inbox, so the result doesn't
      // depend on which of the two comes first in the file.
      String(n, c, doc.inbox);
    } else if (e.key == "desktop") {
      if (auto tt = Table(n, c)) Desktop(*tt, c, cfg.desktop);
    } else if (e.key == "logging") {
      if (auto tt = Table(n, c)) Logging(*tt, c, cfg.logging);
    } else if (e.key == "telemetry") {
      if (auto tt = Table(n, c)) Telemetry(*tt, c, cfg.telemetry);
    } else if (e.key == "sync") {
      if (auto tt = Table(n, c)) Sync(*tt, c, cfg.sync);
    } else if (e.key == "plugins") {
      if (auto tt = Table(n, c)) Plugins(*tt, c, cfg.plugins);
    } else if (e.key == "history") {
      if (auto tt = Table(n, c)) History(*tt, c, doc);
    } else if (e.key == "storage") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == "max_bytes") {
            Size(*te.node, Child(c, te.key), cfg.storage.max_bytes);
          } else if (te.key == "inbox") {
            String(*te.node, Child(c, te.key), cfg.storage.inbox);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "external_api") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          const Path cc = Child(c, te.key);
          if (te.key == "enabled") {
            Bool(*te.node, cc, cfg.external_api.enabled);
          } else if (te.key == "listen") {
            String(*te.node, cc, cfg.external_api.listen);
          } else if (te.key == "allow_read") {
            Bool(*te.node, cc, cfg.external_api.allow_read);
          } else if (te.key == "allow_write") {
            Bool(*te.node, cc, cfg.external_api.allow_write);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "limits") {
      // Both keys here are deprecated. They are stored in the Document and later feed
      // sync.cross_network_file_max_bytes.
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == "max_file_bytes") {
            Size(*te.node, Child(c, te.key), doc.limits_max_file_bytes);
          } else if (te.key == "max_total_bytes") {
            Size(*te.node, Child(c, te.key), doc.limits_max_total_bytes);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else if (e.key == "file_cache") {
      if (auto tt = Table(n, c)) {
        for (const auto& te : Entries(*tt)) {
          if (te.key == "max_bytes") {
            Size(*te.node, Child(c, te.key), doc.file_cache_max_bytes);
          } else {
            Unknown(te, c);
          }
        }
      }
    } else {
      Unknown(e, root);
    }
  }
}

// Whether the document holds the key path, whatever its value.
bool Defined(const toml::table& root, std::initializer_list<std::string_view> parts) {
  const toml::table* t = &root;
  size_t i = 0;
  for (std::string_view part : parts) {
    const toml::node* n = t->get(part);
    if (n == nullptr) return false;
    // The last part was found, and that is enough: its type isn't looked at. For the earlier
    // parts, a value that isn't a table means the path can't exist.
    if (++i == parts.size()) return true;
    t = n->as_table();
    if (t == nullptr) return false;
  }
  // Reached only with an empty list of parts, which names no key.
  return false;
}

// Both the default for cross-network files and the ceiling for a limit taken from deprecated keys.
// A value written under the current key isn't compared with it in this file.
constexpr int64_t kMaxCrossNetwork = 100 * kMiB;
// The upper end for the deprecated storage budgets. The default below is used when no usable
// budget is given.
constexpr int64_t kMaxStorage = 8 * kGiB;
constexpr int64_t kDefaultStorage = 4 * kGiB;

// Merges the deprecated values into doc.config. A current key wins wherever the file defines it,
// and the root table is needed to tell that, since the decoded values can't show whether a key was
// written. Needs a decode without errors. On failure the config may be half changed and must be
// dropped.
Status Normalize(const toml::table& root, Document& doc, std::vector<std::string>& warnings) {
  Config& cfg = doc.config;
  cfg.history = doc.history;
  // Works on a copy, which is put back further down if its cap has to be cleared. If there is no
  // such instance, the initial values of Instance are used.
  localconfig::Instance nettrell;
  if (const auto* in = cfg.plugins.instances.Find("builtin.nettrell")) nettrell = *in;

  const bool nettrell_cap_defined =
      Defined(root, {"plugins", "instances", "builtin.nettrell", "sync", "auto_file_max_bytes"});
  // Pairs a deprecated key with the hint on where its setting now lives. The views point at string
  // literals, so they stay valid.
  struct Legacy {
    bool defined;
    std::string_view warning;
  };
  const Legacy legacy[] = {
      {Defined(root, {"limits", "max_file_bytes"}), "limits.max_file_bytes -> sync.cross_network_file_max_bytes"},
      {Defined(root, {"limits", "max_total_bytes"}), "limits.max_total_bytes -> sync.cross_network_file_max_bytes"},
      {nettrell_cap_defined,
       "plugins.instances.\"builtin.nettrell\".sync.auto_file_max_bytes -> sync.cross_network_file_max_bytes"},
      {Defined(root, {"history", "max_bytes"}), "history.max_bytes -> storage.max_bytes"},
      {Defined(root, {"file_cache", "max_bytes"}), "file_cache.max_bytes -> storage.max_bytes"},
      {Defined(root, {"inbox"}), "inbox -> storage.inbox"},
  };
  // A warning depends on the key being present, not on its value, so history.max_bytes = 0 still
  // gives one. The order is that of the array, not of the file.
  for (const auto& l : legacy) {
    if (l.defined) warnings.emplace_back(l.warning);
  }

  // Read before the instance is cleared and moved away below.
  const int64_t nettrell_cap = nettrell.sync.auto_file_max_bytes;
  // Checked even when a current key overrides these values, so a bad deprecated value makes the
  // whole file fail rather than being skipped.
  if (doc.limits_max_file_bytes < 0 || doc.limits_max_total_bytes < 0 || nettrell_cap < 0) {
    return Fail(Error::New("deprecated file size limits must be nonnegative"));
  }
  if (doc.history_max_bytes < 0 || doc.history_max_bytes > kMaxStorage || doc.file_cache_max_bytes < 0 ||
      doc.file_cache_max_bytes > kMaxStorage) {
    return Fail(Error::New("deprecated storage budgets must be between 0 and 8GiB"));
  }
  if (!Defined(root, {"sync", "cross_network_file_max_bytes"})) {
    // Picks the strictest of the deprecated limits; zero means no limit and is passed over. With
    // 50 MiB, 0 and 20 MiB the result is 20 MiB. A lone 200 MiB is cut to 100 MiB, and if none is
    // positive the result is 100 MiB too.
    int64_t smallest = 0;
    for (int64_t v : {doc.limits_max_file_bytes, doc.limits_max_total_bytes, nettrell_cap}) {
      if (v > 0 && (smallest == 0 || v < smallest)) smallest = v;
    }
    cfg.sync.cross_network_file_max_bytes = smallest == 0 ? kMaxCrossNetwork : std::min(smallest, kMaxCrossNetwork);
  }
  if (nettrell_cap_defined) {
    // The cap has been taken into account above, so it is cleared here and doesn't act a second
    // time as a limit of the instance. The key being defined means the instance exists, so Set
    // replaces it in place and the order of the instances is kept.
    nettrell.sync.auto_file_max_bytes = 0;
    cfg.plugins.instances.Set("builtin.nettrell", std::move(nettrell));
  }
  // The history budget goes before the file cache budget, and small values are treated
  // differently. A history budget of 512 MiB is raised to 1 GiB, while a file cache budget of 512
  // MiB is ignored in favour of the 4 GiB default. A file cache budget of 6 GiB is taken as it is.
  if (!Defined(root, {"storage", "max_bytes"})) {
    if (doc.history_max_bytes > 0) {
      cfg.storage.max_bytes = std::clamp(doc.history_max_bytes, kGiB, kMaxStorage);
    } else if (doc.file_cache_max_bytes < kGiB) {
      cfg.storage.max_bytes = kDefaultStorage;
    } else {
      cfg.storage.max_bytes = std::min(doc.file_cache_max_bytes, kMaxStorage);
    }
  }
  // Matters for a written storage.max_bytes = 0, which asks for the default; the branches above
  // never leave a zero.
  if (cfg.storage.max_bytes == 0) cfg.storage.max_bytes = kDefaultStorage;
  // Replaces the default even when the deprecated key is missing as well; storage.inbox is then
  // the empty string.
  if (!Defined(root, {"storage", "inbox"})) cfg.storage.inbox = doc.inbox;
  // Lowered with a warning instead of failing: 150 MiB becomes 100 MiB, while exactly 100 MiB
  // stays and gives no warning. This must come before Validate, so that it sees the lowered value.
  if (cfg.sync.relay.max_bytes > 100 * kMiB) {
    cfg.sync.relay.max_bytes = 100 * kMiB;
    warnings.emplace_back("sync.relay.max_bytes -> maximum 100 MiB");
  }
  return Ok();
}

}  // namespace

// Joins the parts with dots and passes those that aren't bare through Quote. Without that, the
// single part builtin.nettrell would read as two nested keys. An empty list gives an empty string.
std::string KeyPathText(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ".";
    out += BarePart(parts[i]) ? parts[i] : Quote(parts[i]);
  }
  return out;
}

Result<ParseOutcome> ParseWithMeta(std::string_view text) {
  auto parsed = ReadToml(text);
  if (!parsed) {
    return Fail(Error::New(
        fmt::format("toml: line {}, column {}: {}", parsed.error().line, parsed.error().column, parsed.error().message)));
  }
  const toml::table& root = *parsed;

  Document doc;
  doc.config = Default();
  // Normalize overwrites the config's history with doc.history, so this copy has to start from the
  // defaults too; otherwise a file without [history] would lose them.
  doc.history = doc.config.history;
  Decoder dec;
  dec.Root(root, doc);
  // A value of the wrong type is reported before any unknown key, so a file with both shows the
  // unknown keys only after the type error is gone.
  if (dec.error_) return Fail(Error::New(*dec.error_));
  if (!dec.unknown_.empty()) {
    // Unknown keys were gathered in walk order, where a nested table may come before a section
    // that stands earlier in the file. Sorting lists them as the reader will meet them.
    std::stable_sort(dec.unknown_.begin(), dec.unknown_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string list;
    for (size_t i = 0; i < dec.unknown_.size(); ++i) {
      if (i > 0) list += ", ";
      list += dec.unknown_[i].second;
    }
    return Fail(Error::New("unknown key(s): " + list));
  }

  ParseOutcome out;
  if (auto st = Normalize(root, doc, out.warnings); !st) return Fail(st.error());
  if (auto st = Validate(doc.config); !st) return Fail(st.error());

  Config& cfg = doc.config;
  // Done after Validate, so settings for this instance are still decoded and checked before they
  // are dropped. It goes from the order list as well, so that the list doesn't name an instance
  // that was removed here.
  cfg.plugins.instances.Erase("builtin.text");
  std::erase(cfg.plugins.order, std::string("builtin.text"));
  // Tells whether the key was written at all, even as an empty string, which the config alone
  // can't show.
  out.defines_access_key = Defined(root, {"sync", "relay", "access_key"});
  // cfg refers into doc, so nothing may read the config through either of them after this move.
  out.config = std::move(cfg);
  return out;
}

// For callers that need just the config: the warnings and defines_access_key are dropped, and
// errors are passed on unchanged.
Result<Config> Parse(std::string_view text) {
  auto r = ParseWithMeta(text);
  if (!r) return Fail(r.error());
  return std::move(r->config);
}

}  // namespace kivo::localconfig
