/*
 * Converts the declaration records to and from JSON and decides whether two declarations agree.
 * Each FromJson reads its object through a Members reader and returns false as soon as one step
 * fails, while ToJson builds the object again, leaving out certain members when they are empty,
 * zero or false. Nested records go the same way: Spec holds actions and an optional enricher, an
 * action may hold a cue, and a cue may hold a match. Equal works on the parsed structs rather than
 * on JSON text, so it applies its own rules for defaults and list order.
 */
#include "plugin/rpc/declaration.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::rpc {
namespace {

// An empty list leaves no key behind. Lists that must show up even when empty are assigned with
// StringsJson directly instead.
void PutList(OJson& j, const char* k, const std::vector<std::string>& v) {
  if (!v.empty()) j[k] = StringsJson(v);
}

// Takes its argument by value, so sorting leaves the caller's list in its declared order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
// Order is ignored but repeats count: {"b", "a"} matches {"a", "b"}, while {"a", "a"} does not
// match {"a"}.
bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Sorted(a) == Sorted(b);
}

}  // namespace

// The checks short-circuit, so when Only fails no field has been read. A later failure can leave
// earlier fields already filled, so use the object only after a true result.
bool ActionCueMatch::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"required_tags", "regex", "min_bytes", "max_bytes", "mime"}) &&
         m.Strings("required_tags", required_tags) && m.Str("regex", regex) &&
         m.Int("min_bytes", min_bytes) && m.Int("max_bytes", max_bytes) && m.Strings("mime", mime);
}
// Zero limits and empty lists are omitted, so a match with nothing set becomes an empty object.
OJson ActionCueMatch::ToJson() const {
  OJson j = OJson::object();
  PutList(j, "required_tags", required_tags);
  jsonutil::PutIfNotEmpty(j, "regex", regex);
  jsonutil::PutIfNotZero(j, "min_bytes", min_bytes);
  jsonutil::PutIfNotZero(j, "max_bytes", max_bytes);
  PutList(j, "mime", mime);
  return j;
}

bool ActionCueSpec::FromJson(const Json& j) {
  Members m(j);
  bool has = false;
  ActionCueMatch mm;
  if (!m.Only({"origins", "priority", "match"}) || !m.Strings("origins", origins) ||
      !m.Int("priority", priority) || !m.OptRec("match", mm, has))
    return false;
  // An absent member leaves the optional as it was, so parse into a fresh object.
  if (has) match = mm;
  return true;
}
OJson ActionCueSpec::ToJson() const {
  OJson j = OJson::object();
  PutList(j, "origins", origins);
  jsonutil::PutIfNotZero(j, "priority", priority);
  // Tests presence, not content: a match with no conditions is still written, as {}, and so stays
  // distinct from having no match.
  if (match) j["match"] = match->ToJson();
  return j;
}

bool ActionSpec::FromJson(const Json& j) {
  Members m(j);
  bool has = false;
  ActionCueSpec c;
  if (!m.Only({"id", "title", "icon", "accepts", "effect", "placements", "post_actions", "cue",
               "timeout_ms"}) ||
      !m.Str("id", id) || !m.Str("title", title) || !m.Str("icon", icon) ||
      !m.Strings("accepts", accepts) || !m.Str("effect", effect) ||
      !m.Strings("placements", placements) || !m.Strings("post_actions", post_actions) ||
      !m.OptRec("cue", c, has) || !m.Int("timeout_ms", timeout_ms))
    return false;
  if (has) cue = c;
  return true;
}
OJson ActionSpec::ToJson() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["title"] = title;
  jsonutil::PutIfNotEmpty(j, "icon", icon);
  // Written even when empty, as placements is below, unlike post_actions.
  j["accepts"] = StringsJson(accepts);
  jsonutil::PutIfNotEmpty(j, "effect", effect);
  j["placements"] = StringsJson(placements);
  PutList(j, "post_actions", post_actions);
  if (cue) j["cue"] = cue->ToJson();
  jsonutil::PutIfNotZero(j, "timeout_ms", timeout_ms);
  return j;
}

bool EnricherSpec::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"accepts", "required_tags", "triggers", "annotations", "timeout_ms"}) &&
         m.Strings("accepts", accepts) && m.Strings("required_tags", required_tags) &&
         m.Strings("triggers", triggers) && m.Strings("annotations", annotations) &&
         m.Int("timeout_ms", timeout_ms);
}
OJson EnricherSpec::ToJson() const {
  OJson j = OJson::object();
  j["accepts"] = StringsJson(accepts);
  PutList(j, "required_tags", required_tags);
  j["triggers"] = StringsJson(triggers);
  PutList(j, "annotations", annotations);
  jsonutil::PutIfNotZero(j, "timeout_ms", timeout_ms);
  return j;
}

bool Spec::FromJson(const Json& j) {
  Members m(j);
  bool has = false;
  EnricherSpec e;
  if (!m.Only({"id", "version", "api_version", "settings_sha256", "capabilities", "processor_stage",
               "transport_kind", "external_channels", "remote_revocation", "actions", "enricher"}) ||
      !m.Str("id", id) || !m.Str("version", version) || !m.Int("api_version", api_version) ||
      !m.Str("settings_sha256", settings_sha256) || !m.Strings("capabilities", capabilities) ||
      !m.Str("processor_stage", processor_stage) || !m.Str("transport_kind", transport_kind) ||
      !m.Bool("external_channels", external_channels) ||
      !m.Bool("remote_revocation", remote_revocation) || !m.Recs("actions", actions) ||
      !m.OptRec("enricher", e, has))
    return false;
  // Assigned last, so a failed parse never touches enricher.
  if (has) enricher = e;
  return true;
}
OJson Spec::ToJson() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["version"] = version;
  j["api_version"] = api_version;
  jsonutil::PutIfNotEmpty(j, "settings_sha256", settings_sha256);
  j["capabilities"] = StringsJson(capabilities);
  jsonutil::PutIfNotEmpty(j, "processor_stage", processor_stage);
  jsonutil::PutIfNotEmpty(j, "transport_kind", transport_kind);
  // The flags appear only when true.
  if (external_channels) j["external_channels"] = true;
  if (remote_revocation) j["remote_revocation"] = true;
  if (!actions.empty()) j["actions"] = RecsJson(actions);
  if (enricher) j["enricher"] = enricher->ToJson();
  return j;
}

// An empty processor_stage equals "annotate" and an empty effect equals "commit_text"; other
// strings are compared exactly, so an empty transport_kind matches only another empty one. The
// size check on actions must come before the loop, which indexes both lists by the same i.
bool Equal(const Spec& a, const Spec& b) {
  auto stage = [](const std::string& s) { return s.empty() ? std::string("annotate") : s; };
  auto effect = [](const std::string& s) { return s.empty() ? std::string("commit_text") : s; };
  if (a.id != b.id || a.version != b.version || a.api_version != b.api_version ||
      a.settings_sha256 != b.settings_sha256 || stage(a.processor_stage) != stage(b.processor_stage) ||
      a.transport_kind != b.transport_kind || a.external_channels != b.external_channels ||
      a.remote_revocation != b.remote_revocation || !SameSet(a.capabilities, b.capabilities) ||
      a.actions.size() != b.actions.size())
    return false;
  // Actions are compared position by position, so the same actions in another order are unequal.
  // Within an action, accepts, placements and post_actions are order-sensitive too, whereas the
  // cue's lists are compared as sets.
  for (size_t i = 0; i < a.actions.size(); ++i) {
    const ActionSpec &x = a.actions[i], &y = b.actions[i];
    if (x.id != y.id || x.title != y.title || x.icon != y.icon || effect(x.effect) != effect(y.effect) ||
        x.timeout_ms != y.timeout_ms || x.accepts != y.accepts || x.placements != y.placements ||
        x.post_actions != y.post_actions || x.cue.has_value() != y.cue.has_value())
      return false;
    // Presence was found equal above, so testing x alone makes it safe to dereference y's cue;
    // match and enricher follow the same pattern.
    if (x.cue) {
      if (x.cue->priority != y.cue->priority || !SameSet(x.cue->origins, y.cue->origins) ||
          x.cue->match.has_value() != y.cue->match.has_value())
        return false;
      if (x.cue->match) {
        const auto &p = *x.cue->match, &q = *y.cue->match;
        if (p.regex != q.regex || p.min_bytes != q.min_bytes || p.max_bytes != q.max_bytes ||
            !SameSet(p.required_tags, q.required_tags) || !SameSet(p.mime, q.mime))
          return false;
      }
    }
  }
  if (a.enricher.has_value() != b.enricher.has_value()) return false;
  if (a.enricher) {
    const auto &p = *a.enricher, &q = *b.enricher;
    // Here accepts ignores order, unlike the accepts of an action.
    if (p.timeout_ms != q.timeout_ms || !SameSet(p.accepts, q.accepts) ||
        !SameSet(p.required_tags, q.required_tags) || !SameSet(p.triggers, q.triggers) ||
        !SameSet(p.annotations, q.annotations))
      return false;
  }
  return true;
}

}  // namespace kivo::rpc
