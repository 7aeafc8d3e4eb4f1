/*
 * Turns events into JSON text and parsed JSON back into events. Writing goes from EncodeJson
 * through the two ToJson overloads, while EventFromJson reads field by field and returns the first
 * error it meets, never a partly filled event. Absent fields keep their defaults and unknown ones
 * are ignored. Nothing here holds state between calls.
 */
#include "engine/events.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::engine {

namespace {

Result<uint64_t> ParseRevision(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_string()) return Fail(Error::New("json: field \"revision\" must be a decimal string"));
  const auto& s = v.get_ref<const std::string&>();
  // from_chars alone would read "01" as 1, hence this flag. The end check below refuses "1 ", and
  // ec refuses "-1" and 18446744073709551616, one past the range.
  bool canonical = !s.empty() && (s == "0" || s[0] != '0');
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (!canonical || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Error::New("json: field \"revision\" must be a decimal string"));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const ObjectRef& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = r.type;
  j["id"] = r.id;
  return j;
}

nlohmann::ordered_json ToJson(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instance_id"] = e.instance_id;
  j["revision"] = std::to_string(e.revision);
  j["at_ms"] = e.at_ms;
  j["kind"] = e.kind;
  if (!e.objects.empty()) {
    nlohmann::ordered_json objs = nlohmann::ordered_json::array();
    for (const auto& o : e.objects) objs.push_back(ToJson(o));
    j["objects"] = std::move(objs);
  }
  return j;
}

std::string EncodeJson(const Event& e) {
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw.
  return ToJson(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Event> EventFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Error::New("json: event must be an object"));
  Event e;
  if (auto st = jsonutil::OptionalString(v, "instance_id", e.instance_id); !st) return Fail(st.error());
  if (auto it = v.find("revision"); it != v.end()) {
    auto rev = ParseRevision(*it);
    if (!rev) return Fail(rev.error());
    e.revision = *rev;
  }
  if (auto st = jsonutil::OptionalInt(v, "at_ms", e.at_ms); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(v, "kind", e.kind); !st) return Fail(st.error());
  // A null list counts as absent, whereas a null revision is an error.
  if (auto it = v.find("objects"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("json: field \"objects\" must be an array"));
    for (const auto& o : *it) {
      if (!o.is_object()) return Fail(Error::New("json: object reference must be an object"));
      ObjectRef r;
      if (auto st = jsonutil::OptionalString(o, "type", r.type); !st) return Fail(st.error());
      if (auto st = jsonutil::OptionalString(o, "id", r.id); !st) return Fail(st.error());
      e.objects.push_back(std::move(r));
    }
  }
  return e;
}

}  // namespace kivo::engine
