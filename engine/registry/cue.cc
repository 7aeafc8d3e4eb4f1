/*
 * Picks the actions to offer for an item and turns the match into JSON. MatchCueActions drops
 * actions by origin, type, tags, size and format before it tries a regex, which sees only a
 * bounded start of the text. The survivors are then sorted and copied out.
 */
#include "engine/registry/cue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/registry/views.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::registry {
namespace {

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string_view CueTextWindow(std::string_view text) {
  if (text.size() <= kCueTextWindow) return text;
  // text[n] is the first byte cut off. While it is a UTF-8 continuation byte, the cut lies inside
  // a character, so n moves back to that character's first byte and the whole character is
  // dropped.
  size_t n = kCueTextWindow;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

nlohmann::ordered_json CueActionToJson(const CueAction& a) {
  nlohmann::ordered_json j;
  j["key"] = a.key;
  j["plugin_id"] = a.plugin_id;
  j["title"] = a.title;
  if (!a.icon.empty()) j["icon"] = a.icon;
  if (a.priority != 0) j["priority"] = a.priority;
  return j;
}

nlohmann::ordered_json CueMatchToJson(const CueMatch& m) {
  nlohmann::ordered_json j;
  j["history_id"] = m.history_id;
  j["origin_kind"] = m.origin_kind;
  j["item_type"] = m.item_type;
  if (!m.tags.empty()) j["tags"] = m.tags;
  if (!m.actions.empty()) {
    auto& a = j["actions"] = nlohmann::ordered_json::array();
    for (const auto& c : m.actions) a.push_back(CueActionToJson(c));
  }
  return j;
}

bool MatchesCueMIME(const std::vector<std::string>& formats, const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string p = textutil::ToLower(textutil::TrimSpace(raw));
    if (p.empty()) continue;
    for (const auto& fraw : formats) {
      std::string f = textutil::ToLower(textutil::TrimSpace(fraw));
      // A pattern ending in a slash is a prefix, so "image/" accepts "image/png"; other patterns
      // must match the whole format.
      if (p.back() == '/' ? f.starts_with(p) : f == p) return true;
    }
  }
  return false;
}

std::vector<CueAction> MatchCueActions(const std::vector<PipelineAction>& actions, const CueMatchInput& in) {
  std::vector<std::string> plain;
  // Actions without original_images are matched against this list, so a format hidden from them
  // cannot raise their cue.
  for (const auto& f : in.formats)
    if (!IsOriginalImage(f)) plain.push_back(f);
  std::optional<std::string_view> window;
  std::vector<const PipelineAction*> kept;
  for (const auto& a : actions) {
    if (!a.cue) continue;
    if (!Has(a.cue->origins, in.origin_kind)) continue;
    if (!Has(a.accepts, in.item_type)) continue;
    if (a.cue->match) {
      const auto& m = *a.cue->match;
      if (!std::all_of(m.required_tags.begin(), m.required_tags.end(), [&](auto& t) { return Has(in.tags, t); }))
        continue;
      // Both bounds are inclusive, and 0 means no bound.
      if (m.min_bytes > 0 && in.size_bytes < m.min_bytes) continue;
      if (m.max_bytes > 0 && in.size_bytes > m.max_bytes) continue;
      if (!m.mime.empty() && !MatchesCueMIME(a.original_images ? in.formats : plain, m.mime)) continue;
    }
    if (a.cue_regex) {
      if (in.text.empty()) continue;
      // Cut once, at the first action that needs it, and reused for the rest.
      if (!window) window = CueTextWindow(in.text);
      if (!RE2::PartialMatch(re2::StringPiece(window->data(), window->size()), *a.cue_regex)) continue;
    }
    kept.push_back(&a);
  }
  // Higher priority comes first, then lower plugin_order, then the key, so the order does not
  // hinge on the input order unless all three are equal.
  std::stable_sort(kept.begin(), kept.end(), [](const PipelineAction* x, const PipelineAction* y) {
    if (x->cue->priority != y->cue->priority) return x->cue->priority > y->cue->priority;
    if (x->plugin_order != y->plugin_order) return x->plugin_order < y->plugin_order;
    return x->Key() < y->Key();
  });
  std::vector<CueAction> out;
  for (const auto* a : kept) out.push_back(CueAction{a->Key(), a->plugin->id, a->title, a->icon, a->cue->priority});
  return out;
}

}  // namespace kivo::engine::registry
