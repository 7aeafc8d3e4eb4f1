/*
 * Turns the text of a settings schema into a checked Definition, and uses that definition to check
 * and complete settings documents. Parse runs in a fixed order: read the JSON, reject misplaced
 * keywords and nulls, decode into Schema nodes, check the node rules, write the canonical text,
 * then check the declared defaults. Later steps rely on earlier ones, for example on array nodes
 * having items. Documents go through the reader and then CheckValue, with FillDefaults between the
 * two when normalizing. Errors travel as a code and a JSON pointer packed into one message, which
 * ErrorPath takes apart again.
 */
#include "plugin/settings/schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/textutil/utf8.h"

namespace kivo::settings {
namespace {

using OJson = nlohmann::ordered_json;

// 2^53 - 1: up to this magnitude whole numbers are exact in a double and no two share one. It
// bounds values as well as minimum and maximum, and keeps the int64_t cast in FillDefaults in
// range.
constexpr double kMaxSafe = 9007199254740991.0;
// The root has depth 0, so a node 16 steps down passes and one 17 steps down fails. The items node
// of an array takes a step too.
constexpr int kMaxNodeDepth = 16;
constexpr int kMaxNodes = 512;

Status Err(std::string_view code, const std::string& path) { return Fail(SettingsError(code, path)); }

// Appends one step to a JSON pointer. Escaping keeps a property named "a/b" apart from a property
// b inside a: the first gives /a~1b, the second /a/b.
std::string Child(const std::string& path, std::string_view name) {
  std::string out = path + "/";
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// ---- decoding the node tree ----------------------------------------------------

bool IsInt(const Value& v, int64_t& out) {
  if (v.kind != Value::kNumber) return false;
  std::string_view s = v.s;
  // The spelling decides, not the value: 5 passes, while 5.0 and 5e0 are refused for their point
  // or exponent.
  if (s.find_first_of(".eE") != std::string_view::npos) return false;
  // strtoll signals overflow through errno and does not clear it on success, so it is reset first;
  // a literal beyond int64_t then counts as not an integer.
  errno = 0;
  char* end = nullptr;
  long long x = std::strtoll(v.s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = x;
  return true;
}

// Appends to out and may leave it partly filled when an element is not a string; the callers then
// give up on the whole schema.
bool Strs(const Value& v, std::vector<std::string>& out) {
  if (v.kind != Value::kArray) return false;
  for (const auto& e : v.arr) {
    if (e.kind != Value::kString) return false;
    out.push_back(e.s);
  }
  return true;
}

bool OnlyKeys(const Value& v, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, m] : v.obj) {
    bool ok = false;
    for (auto x : keys)
      if (k == x) ok = true;
    if (!ok) return false;
  }
  return true;
}

bool DecodeUIText(const Value& v, UIText& t) {
  if (v.kind != Value::kObject || !OnlyKeys(v, {"title", "description", "group", "option_labels"})) return false;
  for (const auto& [k, m] : v.obj) {
    if (k == "option_labels") {
      // A null inside a translation counts as absent and leaves the field empty. Placement does
      // not look this deep.
      if (m.kind == Value::kNull) continue;
      if (!Strs(m, t.option_labels)) return false;
      continue;
    }
    if (m.kind == Value::kNull) continue;
    if (m.kind != Value::kString) return false;
    (k == "title" ? t.title : k == "description" ? t.description : t.group) = m.s;
  }
  return true;
}

bool DecodeUI(const Value& v, UI& ui) {
  if (v.kind != Value::kObject || !OnlyKeys(v, {"widget", "order", "group", "option_labels", "i18n"})) return false;
  for (const auto& [k, m] : v.obj) {
    if (k == "widget" || k == "group") {
      if (m.kind != Value::kString) return false;
      (k == "widget" ? ui.widget : ui.group) = m.s;
    } else if (k == "order") {
      if (!IsInt(m, ui.order)) return false;
    } else if (k == "option_labels") {
      if (!Strs(m, ui.option_labels)) return false;
    } else {
      // OnlyKeys has left i18n as the one remaining key, so a key added to that list needs its own
      // branch before this one.
      if (m.kind != Value::kObject) return false;
      for (const auto& [tag, tv] : m.obj) {
        // A null translation is kept as an empty optional, which CheckNode then rejects at the
        // node's path; returning false here would end in an error with an empty path.
        if (tv.kind == Value::kNull) {
          ui.i18n[tag] = std::nullopt;
          continue;
        }
        UIText t;
        if (!DecodeUIText(tv, t)) return false;
        ui.i18n[tag] = t;
      }
    }
  }
  return true;
}

// Fills s from one schema object and recurses into properties and items. It checks the kinds of
// the members and refuses unknown keywords; whether a keyword suits the node's type is left to
// CheckNode. Failure is a bare false, which Parse reports with an empty path.
bool DecodeNode(const Value& v, Schema& s) {
  if (v.kind != Value::kObject ||
      !OnlyKeys(v, {"$schema", "x-kivo-settings-version", "type", "title", "description", "properties", "required",
                    "additionalProperties", "items", "enum", "default", "minimum", "maximum", "minLength", "maxLength",
                    "minItems", "maxItems", "writeOnly", "x-kivo-ui"}))
    return false;
  for (const auto& [k, m] : v.obj) {
    auto str = [&](std::string& out) {
      if (m.kind != Value::kString) return false;
      out = m.s;
      return true;
    };
    auto opt_int = [&](std::optional<int64_t>& out) {
      int64_t x;
      if (!IsInt(m, x)) return false;
      out = x;
      return true;
    };
    auto opt_num = [&](std::optional<double>& out) {
      if (m.kind != Value::kNumber) return false;
      out = m.Number();
      return true;
    };
    bool ok = true;
    if (k == "$schema") ok = str(s.dialect);
    else if (k == "x-kivo-settings-version") ok = IsInt(m, s.version);
    else if (k == "type") ok = str(s.type);
    else if (k == "title") ok = str(s.title);
    else if (k == "description") ok = str(s.description);
    else if (k == "properties") {
      if (m.kind != Value::kObject) return false;
      for (const auto& [name, pv] : m.obj) {
        Schema child;
        if (!DecodeNode(pv, child)) return false;
        s.properties.emplace(name, std::move(child));
      }
    } else if (k == "required") {
      // Kept apart from the list, since "required": [] leaves the list empty, yet CheckNode must
      // still refuse the keyword on a node that is not an object.
      s.has_required = true;
      ok = Strs(m, s.required);
    } else if (k == "additionalProperties") {
      if (m.kind != Value::kBool) return false;
      s.additional_properties = m.b;
    } else if (k == "items") {
      s.items = std::make_shared<Schema>();
      ok = DecodeNode(m, *s.items);
    } else if (k == "enum") {
      if (m.kind != Value::kArray) return false;
      s.enum_values = m.arr;
    } else if (k == "default") {
      s.default_value = m;
    } else if (k == "minimum") ok = opt_num(s.minimum);
    else if (k == "maximum") ok = opt_num(s.maximum);
    else if (k == "minLength") ok = opt_int(s.min_length);
    else if (k == "maxLength") ok = opt_int(s.max_length);
    else if (k == "minItems") ok = opt_int(s.min_items);
    else if (k == "maxItems") ok = opt_int(s.max_items);
    else if (k == "writeOnly") {
      if (m.kind != Value::kBool) return false;
      s.write_only = m.b;
    } else if (k == "x-kivo-ui") {
      UI ui;
      if (!DecodeUI(m, ui)) return false;
      s.ui = std::move(ui);
    }
    if (!ok) return false;
  }
  return true;
}

// Runs on the raw tree because decoding loses these facts: a nested "x-kivo-settings-version": 0
// or an empty "$schema" looks the same as an absent one in Schema. Among a node's own keywords
// null is tolerated for default alone, where it is a value.
bool Placement(const Value& v, bool root) {
  if (v.kind != Value::kObject) return false;
  for (const auto& [k, m] : v.obj) {
    if (k != "default" && m.kind == Value::kNull) return false;
    if (!root && (k == "$schema" || k == "x-kivo-settings-version")) return false;
    if (k == "x-kivo-ui" && m.kind == Value::kObject)
      for (const auto& [uk, um] : m.obj)
        if (um.kind == Value::kNull) return false;
  }
  // The names under properties are not keywords, so just their nodes are visited and a property
  // may itself be called "$schema". A properties member that is not an object is left for
  // DecodeNode to refuse.
  if (auto it = v.obj.find("properties"); it != v.obj.end() && it->second.kind == Value::kObject)
    for (const auto& [name, pv] : it->second.obj)
      if (!Placement(pv, false)) return false;
  if (auto it = v.obj.find("items"); it != v.obj.end())
    if (!Placement(it->second, false)) return false;
  return true;
}

// ---- values --------------------------------------------------------------------

Status CheckValue(const Schema& n, const Value& v, const std::string& path, bool defaults_doc, bool use_enum = true) {
  // Comes before the type check, so a write-only value in a defaults document gives
  // invalid_default whatever its kind.
  if (defaults_doc && n.write_only) return Err("invalid_default", path);
  if (n.type == "array") {
    if (v.kind != Value::kArray) return Err("type", path);
    int64_t count = static_cast<int64_t>(v.arr.size());
    if ((n.min_items && count < *n.min_items) || (n.max_items && count > *n.max_items)) return Err("items", path);
    // items is dereferenced without a test; CheckNode guarantees it for array nodes. Elements are
    // addressed by index, as in /list/1.
    for (size_t i = 0; i < v.arr.size(); ++i)
      if (auto st = CheckValue(*n.items, v.arr[i], path + "/" + std::to_string(i), defaults_doc); !st) return st;
  } else if (n.type == "number" || n.type == "integer") {
    if (v.kind != Value::kNumber) return Err("type", path);
    double d = v.Number();
    // Magnitude is tested before wholeness, so for an integer node 1e300 is a range error and 1.5
    // a type error. 1e3 passes as an integer, since here the value counts and not the spelling.
    if (!std::isfinite(d) || std::fabs(d) > kMaxSafe) return Err("range", path);
    if (n.type == "integer" && std::trunc(d) != d) return Err("type", path);
    if ((n.minimum && d < *n.minimum) || (n.maximum && d > *n.maximum)) return Err("range", path);
  } else if (n.type == "object") {
    if (v.kind != Value::kObject) return Err("type", path);
    // An undeclared key is reported at the object that holds it, not at the key, and before the
    // declared properties are looked at.
    for (const auto& [k, m] : v.obj)
      if (!n.properties.count(k)) return Err("unknown_property", path);
    for (const auto& [name, child] : n.properties) {
      auto it = v.obj.find(name);
      if (it != v.obj.end()) {
        if (auto st = CheckValue(child, it->second, Child(path, name), defaults_doc); !st) return st;
      } else if (!defaults_doc && std::find(n.required.begin(), n.required.end(), name) != n.required.end()) {
        // The path names the missing property rather than its parent. A defaults document may
        // leave required properties out and does not get here.
        return Err("required", Child(path, name));
      }
    }
  } else if (n.type == "string") {
    if (v.kind != Value::kString) return Err("type", path);
    // Length is counted in code points: "äöü" has length 3 though it takes 6 bytes in UTF-8.
    int64_t len = static_cast<int64_t>(textutil::CountCodePoints(v.s));
    if ((n.min_length && len < *n.min_length) || (n.max_length && len > *n.max_length)) return Err("length", path);
  } else if (n.type == "boolean") {
    if (v.kind != Value::kBool) return Err("type", path);
  }
  if (use_enum && n.enum_values) {
    std::string key = EnumKey(v);
    bool found = false;
    for (const auto& e : *n.enum_values)
      if (EnumKey(e) == key) found = true;
    if (!found) return Err("enum", path);
  }
  return Ok();
}

// Reads a default (or enum value) as a settings document would be read.
Result<Value> Reread(const Value& v) { return ReadDocument(WriteCompact(v), kDocumentLimits); }

// Works in place and leaves values of the wrong kind as they are, for CheckValue to report. A
// missing object without a default of its own stays missing, even when properties inside it
// declare defaults.
void FillDefaults(const Schema& n, Value& v) {
  if (n.type == "integer" && v.kind == Value::kNumber) {
    double d = v.Number();
    // Rewrites whole numbers as plain digits: 5.0 becomes 5 and 1e3 becomes 1000, so equal
    // integers get the same text. The tests before the cast keep it within int64_t.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe) v.s = std::to_string(static_cast<int64_t>(d));
    return;
  }
  if (n.type == "object" && v.kind == Value::kObject) {
    for (const auto& [name, child] : n.properties) {
      auto it = v.obj.find(name);
      if (it != v.obj.end()) {
        FillDefaults(child, it->second);
      } else if (child.default_value) {
        auto d = Reread(*child.default_value);
        if (!d) continue;  // a checked schema's defaults always read
        // A default can itself be an object with gaps, so it is filled before it is inserted.
        FillDefaults(child, *d);
        v.obj.emplace(name, std::move(*d));
      }
    }
    return;
  }
  if (n.type == "array" && v.kind == Value::kArray && n.items)
    for (auto& e : v.arr) FillDefaults(*n.items, e);
}

// Tells whether a value holds something at a write-only node, however deep. Presence is enough,
// even of an empty string.
bool SetsSecret(const Schema& n, const Value& v) {
  if (n.write_only) return true;
  if (v.kind == Value::kObject) {
    for (const auto& [k, m] : v.obj)
      if (auto it = n.properties.find(k); it != n.properties.end() && SetsSecret(it->second, m)) return true;
  }
  if (v.kind == Value::kArray && n.items)
    for (const auto& e : v.arr)
      if (SetsSecret(*n.items, e)) return true;
  return false;
}

// ---- node checks ---------------------------------------------------------------

bool WidgetFits(const Schema& n, const std::string& w) {
  // An empty name means that no widget was chosen and suits any node; an unknown name suits none.
  if (w.empty()) return true;
  if (w == "input" || w == "textarea") return n.type == "string";
  if (w == "password") return n.write_only;
  if (w == "inputnumber") return n.type == "integer" || n.type == "number";
  if (w == "switch") return n.type == "boolean";
  if (w == "select") return n.enum_values && !n.enum_values->empty();
  if (w == "group") return n.type == "object";
  if (w == "list") return n.type == "array";
  return false;
}

bool LabelsFit(const Schema& n, const std::vector<std::string>& labels) {
  return labels.empty() || (n.enum_values && labels.size() == n.enum_values->size());
}

// Checks the keywords against the node's type, then the children, then bounds, enum and UI hints,
// so an error in a child is reported before a wrong bound of its parent. count is shared by the
// whole walk, while depth grows by one with each step down.
Status CheckNode(const Schema& n, const std::string& path, int depth, int& count, bool root) {
  if (depth > kMaxNodeDepth || ++count > kMaxNodes) return Err("limit_exceeded", path);
  if (!root && (!n.dialect.empty() || n.version != 0)) return Err("invalid_schema", path);
  const std::string& t = n.type;
  if ((!n.properties.empty() || n.has_required || n.additional_properties) && t != "object")
    return Err("invalid_schema", path);
  if ((n.items || n.min_items || n.max_items) && t != "array") return Err("invalid_schema", path);
  if ((n.min_length || n.max_length || n.write_only) && t != "string") return Err("invalid_schema", path);
  if ((n.minimum || n.maximum) && t != "integer" && t != "number") return Err("invalid_schema", path);
  if (t == "array") {
    if (!n.items || n.items->type == "object" || n.items->type == "array" || n.enum_values)
      return Err("unsupported_schema", path);
    // The items node has no pointer step of its own, so its errors carry the array's path: a
    // minLength of -1 on the items of l is reported at /l.
    if (auto st = CheckNode(*n.items, path, depth + 1, count, false); !st) return st;
  } else if (t == "object") {
    // additionalProperties must be spelled out as false; leaving it out fails just like true.
    if (!n.additional_properties || *n.additional_properties || n.enum_values) return Err("invalid_schema", path);
    std::set<std::string> seen;
    for (const auto& r : n.required)
      if (!n.properties.count(r) || !seen.insert(r).second) return Err("invalid_schema", path);
    for (const auto& [name, child] : n.properties) {
      // The limit counts bytes, and the error is placed at the parent, so an overlong name does
      // not end up in the path.
      if (name.empty() || name.size() > 128) return Err("invalid_schema", path);
      if (auto st = CheckNode(child, Child(path, name), depth + 1, count, false); !st) return st;
    }
  } else if (t != "string" && t != "number" && t != "integer" && t != "boolean") {
    return Err("unsupported_schema", path);
  }
  if ((n.min_length && *n.min_length < 0) || (n.max_length && *n.max_length < 0) ||
      (n.min_length && n.max_length && *n.max_length < *n.min_length))
    return Err("invalid_schema", path);
  if ((n.min_items && *n.min_items < 0) || (n.max_items && *n.max_items < 0) ||
      (n.min_items && n.max_items && *n.max_items < *n.min_items))
    return Err("invalid_schema", path);
  for (const auto& b : {n.minimum, n.maximum})
    if (b && (!std::isfinite(*b) || std::fabs(*b) > kMaxSafe)) return Err("invalid_schema", path);
  if (n.minimum && n.maximum && *n.minimum > *n.maximum) return Err("invalid_schema", path);
  if (n.write_only && n.default_value) return Err("invalid_schema", path);
  if (n.enum_values) {
    if (n.enum_values->empty() || n.enum_values->size() > 128 || n.write_only) return Err("invalid_schema", path);
    std::set<std::string> keys;
    for (const auto& e : *n.enum_values) {
      // The bounds have been checked by now, so an enum value outside them is refused here. Enum
      // matching is switched off, since the list itself is under test. Values with the same
      // EnumKey count as duplicates, as in [1,1.0].
      auto r = Reread(e);
      if (!r || !CheckValue(n, *r, path, false, false) || !keys.insert(EnumKey(*r)).second)
        return Err("invalid_schema", path);
    }
  }
  if (n.ui) {
    const UI& ui = *n.ui;
    if (!WidgetFits(n, ui.widget)) return Err("invalid_schema", path);
    // WidgetFits accepts "input" for a string node, write-only or not; this leaves password as the
    // one widget a write-only node may name.
    if (n.write_only && !ui.widget.empty() && ui.widget != "password") return Err("invalid_schema", path);
    if (n.enum_values && !ui.widget.empty() && ui.widget != "select") return Err("invalid_schema", path);
    if (!LabelsFit(n, ui.option_labels)) return Err("invalid_schema", path);
    if (ui.i18n.size() > 16) return Err("invalid_schema", path);
    for (const auto& [tag, tr] : ui.i18n) {
      if (!ValidLanguage(tag) || !tr) return Err("invalid_schema", path);
      if (!ValidText(tr->title, 256) || !ValidText(tr->description, 1024) || !ValidText(tr->group, 128) ||
          !LabelsFit(n, tr->option_labels))
        return Err("invalid_schema", path);
      for (const auto& l : tr->option_labels)
        if (!ValidText(l, 256)) return Err("invalid_schema", path);
    }
  }
  return Ok();
}

// Requires a tree that passed CheckNode, as CheckValue relies on its guarantees. An error inside a
// default is reported at the node that declares it, so a bad p in the default of o gives /o and
// not /o/p.
Status CheckDefaults(const Schema& n, const std::string& path) {
  if (n.default_value) {
    auto d = Reread(*n.default_value);
    if (!d) return Err("invalid_schema", path);
    // Filling first lets an object default leave out required properties that have defaults of
    // their own, just as a settings document may when normalized.
    FillDefaults(n, *d);
    if (!CheckValue(n, *d, path, false) || SetsSecret(n, *d)) return Err("invalid_schema", path);
  }
  for (const auto& [name, child] : n.properties)
    if (auto st = CheckDefaults(child, Child(path, name)); !st) return st;
  if (n.items)
    if (auto st = CheckDefaults(*n.items, path); !st) return st;
  return Ok();
}

// ---- canonical text --------------------------------------------------------------

OJson ValueJson(const Value& v) { return OJson::parse(WriteCompact(v)); }

OJson StrList(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the text;
// moving one changes the canonical text of existing schemas and whatever is derived from it.
// Properties come out sorted by name because they live in a std::map.
OJson Canon(const Schema& n) {
  OJson j = OJson::object();
  if (!n.dialect.empty()) j["$schema"] = n.dialect;
  if (n.version != 0) j["x-kivo-settings-version"] = n.version;
  j["type"] = n.type;
  if (!n.title.empty()) j["title"] = n.title;
  if (!n.description.empty()) j["description"] = n.description;
  if (!n.properties.empty()) {
    OJson p = OJson::object();
    for (const auto& [name, child] : n.properties) p[name] = Canon(child);
    j["properties"] = p;
  }
  // An empty list is left out, so "required": [] and no required at all give the same text.
  if (!n.required.empty()) j["required"] = StrList(n.required);
  if (n.additional_properties) j["additionalProperties"] = *n.additional_properties;
  if (n.items) j["items"] = Canon(*n.items);
  if (n.enum_values && !n.enum_values->empty()) {
    OJson e = OJson::array();
    for (const auto& v : *n.enum_values) e.push_back(ValueJson(v));
    j["enum"] = e;
  }
  if (n.default_value) j["default"] = ValueJson(*n.default_value);
  // The bounds are doubles, so 10 is written as 10.0. DecodeNode reads them back as doubles, which
  // keeps the text parseable; the length and item limits go through IsInt and must stay integers.
  if (n.minimum) j["minimum"] = *n.minimum;
  if (n.maximum) j["maximum"] = *n.maximum;
  if (n.min_length) j["minLength"] = *n.min_length;
  if (n.max_length) j["maxLength"] = *n.max_length;
  if (n.min_items) j["minItems"] = *n.min_items;
  if (n.max_items) j["maxItems"] = *n.max_items;
  if (n.write_only) j["writeOnly"] = true;
  if (n.ui) {
    OJson u = OJson::object();
    if (!n.ui->widget.empty()) u["widget"] = n.ui->widget;
    if (n.ui->order != 0) u["order"] = n.ui->order;
    if (!n.ui->group.empty()) u["group"] = n.ui->group;
    if (!n.ui->option_labels.empty()) u["option_labels"] = StrList(n.ui->option_labels);
    if (!n.ui->i18n.empty()) {
      OJson m = OJson::object();
      for (const auto& [tag, t] : n.ui->i18n) {
        OJson x = OJson::object();
        if (t) {
          if (!t->title.empty()) x["title"] = t->title;
          if (!t->description.empty()) x["description"] = t->description;
          if (!t->group.empty()) x["group"] = t->group;
          if (!t->option_labels.empty()) x["option_labels"] = StrList(t->option_labels);
        }
        m[tag] = x;
      }
      u["i18n"] = m;
    }
    j["x-kivo-ui"] = u;
  }
  return j;
}

}  // namespace

// ErrorPath takes this wording apart, so the two must change together.
Error SettingsError(std::string_view code, std::string_view path) {
  return Error::Coded(std::string(code), "settings: " + std::string(code) + " at " + std::string(path));
}

std::string ErrorPath(const Error& e) {
  const Error* c = e.FindCoded();
  if (!c) return {};
  const std::string& m = c->message();
  std::string marker = "settings: " + c->code() + " at ";
  // rfind at position 0 is a prefix test: code type and text "settings: type at /n" give /n. Other
  // wording gives an empty path, the same as an error for the whole document.
  return m.rfind(marker, 0) == 0 ? m.substr(marker.size()) : std::string();
}

Result<Definition> Parse(std::string_view text) {
  auto v = ReadDocument(text, kSchemaLimits);
  if (!v) return Fail(SettingsError("invalid_schema", ""));
  if (!Placement(*v, true)) return Fail(SettingsError("invalid_schema", ""));
  Definition d;
  if (!DecodeNode(*v, d.root_)) return Fail(SettingsError("invalid_schema", ""));
  // Tested before CheckNode, so a wrong dialect, version or root type gives unsupported_schema
  // ahead of other rule errors.
  if (d.root_.dialect != kDialect || d.root_.version != 1 || d.root_.type != "object")
    return Fail(SettingsError("unsupported_schema", ""));
  int count = 0;
  if (auto st = CheckNode(d.root_, "", 0, count, true); !st) return Fail(st.error());
  d.canonical_ = Canon(d.root_).dump(2);
  // The limit applies to the canonical text, where the indentation counts and the spacing of the
  // input does not.
  if (d.canonical_.size() > 262144) return Fail(SettingsError("invalid_schema", ""));
  if (auto st = CheckDefaults(d.root_, ""); !st) return Fail(st.error());
  return d;
}

Status Definition::Validate(std::string_view settings) const {
  auto v = ReadDocument(settings, kDocumentLimits);
  // Reading fails for more than bad syntax: a repeated key or a number such as 0.10000000000000001
  // also ends here.
  if (!v) return Err("invalid_json", "");
  // Nothing is filled in, so a missing required property fails even if it has a default; Normalize
  // supplies it before checking.
  return CheckValue(root_, *v, "", false);
}

Result<std::string> Definition::Norm(std::string_view doc, bool defaults) const {
  auto v = ReadDocument(doc, kDocumentLimits);
  if (!v) return Fail(SettingsError("invalid_json", ""));
  FillDefaults(root_, *v);
  if (auto st = CheckValue(root_, *v, "", defaults); !st) return Fail(st.error());
  std::string out = WriteCompact(*v);
  // Filled defaults can make the result longer than the input, so the size is tested again.
  if (out.size() > kDocumentLimits.max_bytes) return Fail(SettingsError("limit_exceeded", ""));
  return out;
}

Result<std::string> Definition::Normalize(std::string_view settings) const { return Norm(settings, false); }
Result<std::string> Definition::NormalizeDefaults(std::string_view defaults) const { return Norm(defaults, true); }

Result<std::map<std::string, Value>> DecodeValues(std::string_view settings) {
  auto v = ReadDocument(settings, kDocumentLimits);
  if (!v) return Fail(SettingsError("invalid_json", ""));
  if (v->kind != Value::kObject) return Fail(SettingsError("type", ""));
  return std::move(v->obj);
}

Status ValidateField(const Schema& node, const Value& value) {
  // Writing the value out and reading it back puts a form field under the same reading rules as a
  // document. Error paths start at the field, so a failure of the field as a whole has an empty
  // path.
  auto v = ReadDocument(WriteCompact(value), kDocumentLimits);
  if (!v) return Err("invalid_json", "");
  return CheckValue(node, *v, "", false);
}

std::vector<std::string> LanguageChain(std::string_view tag) {
  if (tag.empty()) return {};
  auto dash = tag.find('-');
  // Intermediate tags are skipped: zh-Hans-CN gives zh-Hans-CN and zh, not zh-Hans. A dash at the
  // very start yields no base language.
  if (dash != std::string_view::npos && dash >= 1) return {std::string(tag), std::string(tag.substr(0, dash))};
  return {std::string(tag)};
}

bool ValidLanguage(std::string_view tag) {
  if (tag.size() >= 36) return false;
  size_t i = 0;
  while (i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i]))) ++i;
  if (i < 2 || i > 3) return false;
  int subtags = 0;
  while (i < tag.size()) {
    if (tag[i] != '-' || ++subtags > 3) return false;
    size_t s = ++i;
    while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) ++i;
    // A trailing dash, as in "en-", leaves a subtag of length 0 and fails here.
    if (i - s < 2 || i - s > 8) return false;
  }
  return true;
}

bool ValidText(std::string_view text, size_t max_code_points) {
  // Validity comes first because the byte tests below rely on it: in valid UTF-8 a byte under 0x80
  // is a character of its own.
  if (!textutil::ValidUtf8(text) || textutil::CountCodePoints(text) > max_code_points) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

Text Localized(const Schema& node, std::string_view language) {
  Text t{node.title, node.description, {}, {}};
  if (!node.ui) return t;
  t.group = node.ui->group;
  t.option_labels = node.ui->option_labels;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  bool got_title = false, got_desc = false, got_group = false, got_labels = false;
  for (const auto& want : LanguageChain(language)) {
    for (const auto& [tag, tr] : node.ui->i18n) {
      if (!tr || lower(tag) != lower(want)) continue;
      // Each text falls back by itself, and an empty translation counts as absent. With "PT-br"
      // giving a title and "pt" a title and a group, pt-BR takes the title from the first and the
      // group from the second; the flags stop the base language from replacing what the full tag
      // found.
      if (!got_title && !tr->title.empty()) t.title = tr->title, got_title = true;
      if (!got_desc && !tr->description.empty()) t.description = tr->description, got_desc = true;
      if (!got_group && !tr->group.empty()) t.group = tr->group, got_group = true;
      if (!got_labels && !tr->option_labels.empty()) t.option_labels = tr->option_labels, got_labels = true;
      // One entry serves each wanted tag; of two keys that differ just in case, the first in map
      // order wins.
      break;
    }
  }
  return t;
}

}  // namespace kivo::settings
