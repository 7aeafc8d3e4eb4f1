/*
 * Decides whether a plug-in's declaration is acceptable and words the refusal when it is not.
 * ValidateSpec is the widest entry: it checks the identity fields, compares the declared
 * capabilities with the interfaces the object implements, passes the enricher block and the
 * actions to narrower validators, and ends with the event subscriptions. Those validators can also
 * be called alone, with the plug-in id serving just to word their refusals. Rule order matters: it
 * decides which reason is reported when several rules are broken, and later rules lean on what
 * earlier ones established.
 */
#include "engine/registry/declaration_check.h"

#include <algorithm>
#include <set>
#include <span>

#include <re2/re2.h>

#include "engine/data_dir_lock.h"
#include "engine/registry/refusal.h"
#include "internal/textutil/utf8.h"
#include "plugin/rpc/records.h"

namespace kivo::engine::registry {
namespace {

using Strs = std::vector<std::string>;

// Compares exact bytes, so names in another letter case are not found.
bool In(std::span<const std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
bool Has(const Strs& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Every entry from `set` and none twice.
bool AllInNoRepeat(const Strs& v, std::span<const std::string_view> set) {
  // An insert that reports false means the value was seen before. An empty list passes, so callers
  // that need at least one entry test for that themselves.
  std::set<std::string> seen;
  for (const auto& s : v) {
    if (!In(set, s) || !seen.insert(s).second) return false;
  }
  return true;
}

// Sets no limit on the number of tags; callers do, with 16 for enrichers and 32 for cues. The 64
// limit counts bytes, not characters, and an empty list passes.
bool ValidTagList(const Strs& v) {
  std::set<std::string> seen;
  for (const auto& s : v) {
    if (s.empty() || s.size() > 64 || !textutil::ValidUtf8(s) || !seen.insert(s).second) return false;
  }
  return true;
}


bool ValidActionID(std::string_view s) { return s.size() <= 64 && ValidPluginNameToken(s); }

bool ValidTitle(std::string_view s) {
  if (s.empty() || s.size() > 64 || !textutil::ValidUtf8(s)) return false;
  // The bytes must be read as unsigned: where char is signed, the bytes of a non-ASCII character
  // would be negative, fall below 0x20 and get the title refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// sync_backend is the one capability ValidateSpec does not compare with an interface of the
// object; it is tied to the transport kind instead.
constexpr std::string_view kCapabilities[] = {"processor", "action", "observer", "enricher",
                                                                   "sync_backend"};
constexpr std::string_view kIcons[] = {
    "chat", "code", "devices", "download", "edit", "file",    "filter", "folder", "globe",
    "image", "link", "lock",   "package", "send", "shield", "tag",    "text"};
constexpr std::string_view kEffects[] = {"commit_text", "open_url", "notify", "export_file"};
constexpr std::string_view kActionInputs[] = {"text", "image", "files", "directory"};
constexpr std::string_view kPlacements[] = {
    "cue", "quick_panel", "history.toolbar", "history.item_menu", "history.context_menu", "history.actionbar_more"};
// Applies to commit_text actions only. CheckPostActions spells out the smaller sets for the other
// effects.
constexpr std::string_view kCommitPostActions[] = {"copy", "none", "notify", "select", "present"};
constexpr std::string_view kCueOrigins[] = {"explicit", "external", "local_system",
                                                                 "remote_device"};
constexpr std::string_view kEnricherInputs[] = {"text", "image", "files"};
constexpr std::string_view kEnricherTriggers[] = {"on_commit", "on_demand", "manual"};

// Accepts the lower-case hex form of a SHA-256 digest only: 32 bytes give 64 digits, and A to F
// are refused.
bool ValidDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Expects an effect already found in kEffects, because whatever is not matched by the first two
// branches is judged by the commit_text rules at the end.
Status CheckPostActions(std::string_view id, const std::string& effect, const Strs& post) {
  if (effect == "notify") {
    // A notify action may leave the list empty or say none, and nothing else.
    if (post.size() > 1 || (post.size() == 1 && post[0] != "none"))
      return Fail(Refuse(id, "notify action only supports none post action"));
    return Ok();
  }
  if (effect == "open_url" || effect == "export_file") {
    // The count is tested before the contents, so notify, none, notify is refused for its length
    // and not for the repeat.
    if (post.size() > 2) return Fail(Refuse(id, "invalid action post actions for " + effect));
    std::set<std::string> seen;
    for (const auto& p : post) {
      if (p != "none" && p != "notify")
        return Fail(Refuse(id, effect + " action only supports none or notify post actions"));
      if (!seen.insert(p).second) return Fail(Refuse(id, "repeated action post action"));
    }
    // The loop has ruled out repeats and other names, so two entries here can only be none
    // together with notify.
    if (post.size() > 1 && Has(post, "none"))
      return Fail(Refuse(id, "post action none cannot be combined with other post actions"));
    return Ok();
  }
  // Unlike the other effects, a commit must name at least one post action. Four is the longest
  // list that can pass: of the five known names, none has to stand alone.
  if (post.empty() || post.size() > 4) return Fail(Refuse(id, "invalid action post actions"));
  std::set<std::string> seen;
  for (const auto& p : post) {
    if (!In(kCommitPostActions, p)) return Fail(Refuse(id, "invalid action post action"));
    if (!seen.insert(p).second) return Fail(Refuse(id, "repeated action post action"));
  }
  if (post.size() > 1 && Has(post, "none"))
    return Fail(Refuse(id, "post action none cannot be combined with other post actions"));
  return Ok();
}

// The caller owns ids and passes the same set for each action of a plug-in. Each well-formed id is
// added to it, which is how a repeat in a later action is noticed.
Status CheckAction(std::string_view id, const plugin::ActionSpec& a, std::set<std::string>& ids) {
  // The form is tested first, so a malformed id never enters the set.
  if (!ValidActionID(a.id) || !ids.insert(a.id).second) return Fail(Refuse(id, "invalid or repeated action ID"));
  if (!ValidTitle(a.title)) return Fail(Refuse(id, "invalid action title"));
  if (!a.icon.empty() && !In(kIcons, a.icon)) return Fail(Refuse(id, "invalid action icon"));
  // The resolved effect is checked, not the raw field, so an action that leaves the field unset
  // can still pass. The same value later selects the post action rules.
  std::string effect = plugin::Effect(a);
  if (!In(kEffects, effect)) return Fail(Refuse(id, "invalid action effect"));
  if (a.timeout_ms < 0 || a.timeout_ms > 300000) return Fail(Refuse(id, "action timeout is outside 0..300000ms"));
  // The upper limits here and for placements equal the sizes of their tables, 4 and 6, so a longer
  // list could only hold repeats or unknown names. It is refused for its count before its entries
  // are looked at.
  if (a.accepts.empty() || a.accepts.size() > 4) return Fail(Refuse(id, "invalid action input types"));
  if (a.placements.empty() || a.placements.size() > 6) return Fail(Refuse(id, "invalid action placements"));
  if (!AllInNoRepeat(a.accepts, kActionInputs)) return Fail(Refuse(id, "invalid or repeated action input type"));
  for (const auto& p : a.placements)
    if (!In(kPlacements, p)) return Fail(Refuse(id, "invalid action placement"));
  // A set drops duplicates, so a smaller size means a repeat. The loop above ran first, which
  // makes an unknown name win over a repeated one.
  if (std::set<std::string>(a.placements.begin(), a.placements.end()).size() != a.placements.size())
    return Fail(Refuse(id, "repeated action placement"));
  // The next two rules tie both ways: past them, a cue block is present exactly when the cue
  // placement is listed.
  bool cue_placement = Has(a.placements, "cue");
  if (cue_placement && !a.cue) return Fail(Refuse(id, "cue placement requires a cue block"));
  if (a.cue && !cue_placement) return Fail(Refuse(id, "cue block requires cue placement"));
  if (a.cue) {
    // The cue check reads accepts without validating it, so it has to come after the input type
    // rules above.
    if (auto s = ValidateActionCueSpec(id, a.accepts, *a.cue); !s) return s;
  }
  return CheckPostActions(id, effect, a.post_actions);
}

}  // namespace

// The list is built once, on first use, and lives until the program ends, so callers may hold on
// to the reference.
const std::vector<std::string>& ObserverEventKinds() {
  static const std::vector<std::string> kinds = {"clipboard.committed", "clipboard.updated", "clipboard.deleted",
                                                 "clipboard.expired",   "clipboard.pasted",  "app.started",
                                                 "app.shutdown"};
  return kinds;
}
// These two kinds do not occur in the observer list, so a known event belongs to exactly one side.
// The event rules in ValidateSpec depend on that.
bool IsProcessorEvent(std::string_view k) { return k == kEventCaptured || k == kEventReceived; }
bool IsObserverEvent(std::string_view k) { return Has(ObserverEventKinds(), k); }

bool ValidPluginIDForm(std::string_view id) { return id.size() <= 128 && ValidPluginID(id); }

// Input types and triggers are mandatory, with at most as many entries as their tables have.
// Required tags and annotation types may be left empty. A timeout of 0 is accepted, as is 120000
// itself.
Status ValidateEnricherSpec(std::string_view id, const plugin::EnricherSpec& e) {
  if (e.timeout_ms < 0 || e.timeout_ms > 120000) return Fail(Refuse(id, "enricher timeout is outside 0..120000ms"));
  if (e.accepts.empty() || e.accepts.size() > 3) return Fail(Refuse(id, "invalid enricher accepts"));
  if (!AllInNoRepeat(e.accepts, kEnricherInputs)) return Fail(Refuse(id, "invalid or repeated enricher input type"));
  if (e.triggers.empty() || e.triggers.size() > 3) return Fail(Refuse(id, "invalid enricher triggers"));
  if (!AllInNoRepeat(e.triggers, kEnricherTriggers)) return Fail(Refuse(id, "invalid or repeated enricher trigger"));
  if (e.required_tags.size() > 16) return Fail(Refuse(id, "too many enricher required tags"));
  if (!ValidTagList(e.required_tags)) return Fail(Refuse(id, "invalid or repeated enricher required tag"));
  if (e.annotations.size() > 16) return Fail(Refuse(id, "too many enricher annotation types"));
  std::set<std::string> seen;
  for (const auto& a : e.annotations) {
    if (!rpc::ValidAnnotationType(a) || !seen.insert(a).second)
      return Fail(Refuse(id, "invalid or repeated enricher annotation type"));
  }
  return Ok();
}

// accepts matters only to the last rule, which asks more of a cue that takes nothing but text.
Status ValidateActionCueSpec(std::string_view id, const std::vector<std::string>& accepts,
                             const plugin::ActionCueSpec& cue) {
  if (cue.priority < -1000 || cue.priority > 1000)
    return Fail(Refuse(id, "action cue priority must be within -1000..1000"));
  if (cue.origins.empty() || cue.origins.size() > 4) return Fail(Refuse(id, "action cue origins must be non-empty"));
  std::set<std::string> seen;
  for (const auto& o : cue.origins) {
    if (!In(kCueOrigins, o)) return Fail(Refuse(id, "invalid action cue origin"));
    if (!seen.insert(o).second) return Fail(Refuse(id, "repeated action cue origin"));
  }
  // Records whether the match block narrows the cue by something other than MIME type. It stays
  // false when there is no block at all.
  bool predicate = false;
  if (cue.match) {
    const auto& m = *cue.match;
    if (m.required_tags.size() > 32) return Fail(Refuse(id, "too many action cue required tags"));
    if (!ValidTagList(m.required_tags)) return Fail(Refuse(id, "invalid or repeated action cue required tag"));
    if (!m.regex.empty()) {
      // Tested before compiling, so RE2 is never handed more than 512 bytes.
      if (m.regex.size() > 512 || !textutil::ValidUtf8(m.regex))
        return Fail(Refuse(id, "action cue regex exceeds limit or is not valid UTF-8"));
      RE2::Options opts;
      // A bad pattern is ordinary input here and is reported through the Status; with logging left
      // on, RE2 would also write it to the error log.
      opts.set_log_errors(false);
      // Compiled only to learn whether the pattern is valid; the result is dropped at the end of
      // the block.
      RE2 re(m.regex, opts);
      if (!re.ok()) return Fail(Refuse(id, "invalid action cue regex"));
    }
    // Zero means no bound, so the two are compared only when both are set: 10 and 5 are refused,
    // 10 and 0 pass.
    if (m.min_bytes < 0 || m.max_bytes < 0 || (m.min_bytes > 0 && m.max_bytes > 0 && m.max_bytes < m.min_bytes))
      return Fail(Refuse(id, "invalid action cue byte bounds"));
    if (m.mime.size() > 16) return Fail(Refuse(id, "too many action cue mime patterns"));
    std::set<std::string> pats;
    for (const auto& raw : m.mime) {
      // Normalised before the length and repeat tests, so "image/PNG" and " image/png " both
      // become image/png and count as a repeat.
      std::string p = textutil::ToLower(textutil::TrimSpace(raw));
      if (p.empty() || p.size() > 128 || !textutil::ValidUtf8(p) || !pats.insert(p).second)
        return Fail(Refuse(id, "invalid or repeated action cue mime pattern"));
    }
    // MIME patterns are left out on purpose: a cue with text/plain as its sole condition still has
    // no predicate.
    predicate = !m.required_tags.empty() || !m.regex.empty() || m.min_bytes > 0 || m.max_bytes > 0;
  }
  // Accepting a second type lifts this demand, so text plus image may go without a predicate.
  if (accepts.size() == 1 && accepts[0] == "text" && !predicate)
    return Fail(Refuse(id, "text-only cue action must declare at least one match predicate (required_tags, regex, "
                           "min_bytes, or max_bytes)"));
  return Ok();
}

// The id set starts empty on each call, so ids must be distinct within one plug-in but may recur
// in another. An empty list passes.
Status ValidateActionSpecs(std::string_view id, const std::vector<plugin::ActionSpec>& actions) {
  std::set<std::string> action_ids;
  for (const auto& a : actions) {
    if (auto s = CheckAction(id, a, action_ids); !s) return s;
  }
  return Ok();
}

Status ValidateSpec(const plugin::Spec& spec, const InstanceFacts& inst) {
  const std::string& id = spec.id;
  if (!ValidPluginIDForm(id)) return Fail(Refuse(id, "invalid ID"));
  // Compares whole ids, not the builtin. prefix, so builtin.export is accepted without the builtin
  // flag.
  for (std::string_view reserved : {"builtin.nettrell", "builtin.preview", "builtin.security"}) {
    if (!inst.builtin && id == reserved) return Fail(Refuse(id, std::string(reserved) + " is reserved"));
  }
  if (spec.api_version != 1) return Fail(Refuse(id, "unsupported API version"));
  if (spec.version.empty() || spec.version.size() > 64) return Fail(Refuse(id, "invalid version"));
  bool sync = spec.Has("sync_backend");
  // All three conditions must hold together: an external process, declared external channels and
  // the sync_backend capability.
  if (inst.image_files_as_images && !(inst.external && spec.external_channels && sync))
    return Fail(Refuse(id, "image file projection requires an external Go sync backend"));
  // An empty digest counts as not declared and skips the form check.
  if (!spec.settings_sha256.empty() && !ValidDigest(spec.settings_sha256))
    return Fail(Refuse(id, "invalid settings schema digest"));
  for (const auto& c : spec.capabilities)
    if (!In(kCapabilities, c)) return Fail(Refuse(id, "unsupported capability"));
  if (std::set<std::string>(spec.capabilities.begin(), spec.capabilities.end()).size() != spec.capabilities.size())
    return Fail(Refuse(id, "a capability is listed twice"));
  plugin::Plugin* obj = inst.object;
  // Casting a null object gives null, so such an instance counts as offering no interface.
  bool offers_processor = dynamic_cast<plugin::Processor*>(obj) != nullptr;
  bool offers_actor = dynamic_cast<plugin::Actor*>(obj) != nullptr;
  bool offers_enricher = dynamic_cast<plugin::Enricher*>(obj) != nullptr;
  bool offers_observer = dynamic_cast<plugin::Observer*>(obj) != nullptr;
  // Tests for inequality, so it refuses both a declared capability the object lacks and an
  // implemented one it does not declare. The action, enricher and observer rules work the same
  // way.
  if (offers_processor != spec.Has("processor"))
    return Fail(Refuse(id, "capability processor does not match the implementation"));
  // An unknown stage is reported before a misplaced one. A processor may also leave the stage
  // empty.
  if (!spec.processor_stage.empty() && spec.processor_stage != "guard" && spec.processor_stage != "annotate")
    return Fail(Refuse(id, "unknown processor stage"));
  if (!spec.processor_stage.empty() && !spec.Has("processor"))
    return Fail(Refuse(id, "only processors declare a processor stage"));
  if (offers_actor != spec.Has("action"))
    return Fail(Refuse(id, "capability action does not match the implementation"));
  if (offers_enricher != spec.Has("enricher"))
    return Fail(Refuse(id, "capability enricher does not match the implementation"));
  if (spec.enricher.has_value() != spec.Has("enricher"))
    return Fail(Refuse(id, "enricher spec must be declared exactly when the plugin has the enricher capability"));
  if (spec.enricher) {
    if (auto s = ValidateEnricherSpec(id, *spec.enricher); !s) return s;
  }
  if ((spec.external_channels || spec.remote_revocation) && !sync)
    return Fail(Refuse(id, "only sync backends declare channels"));
  if (spec.remote_revocation && !spec.external_channels)
    return Fail(Refuse(id, "remote revocation applies to external channels"));
  if (sync && spec.transport_kind != "peer_sessions" && spec.transport_kind != "object_store")
    return Fail(Refuse(id, "a sync backend declares peer_sessions or object_store"));
  if (!sync && !spec.transport_kind.empty()) return Fail(Refuse(id, "only sync backends declare a transport kind"));
  if (offers_observer != spec.Has("observer"))
    return Fail(Refuse(id, "capability observer does not match the implementation"));
  // The two sides are equal in exactly the two bad cases: the capability with no actions, or
  // actions without the capability.
  if (spec.actions.empty() == spec.Has("action"))
    return Fail(Refuse(id, "actions must be declared exactly when the plugin has the action capability"));
  if (auto s = ValidateActionSpecs(id, spec.actions); !s) return s;
  for (const auto& ev : inst.events)
    if (!IsProcessorEvent(ev) && !IsObserverEvent(ev)) return Fail(Refuse(id, "unknown event"));
  if (std::set<std::string>(inst.events.begin(), inst.events.end()).size() != inst.events.size())
    return Fail(Refuse(id, "an event is listed twice"));
  // No subscriptions at all is acceptable, even for a processor or observer; the rules below apply
  // once at least one event is listed.
  if (!inst.events.empty()) {
    bool has_proc = std::any_of(inst.events.begin(), inst.events.end(), [](auto& e) { return IsProcessorEvent(e); });
    bool has_obs = std::any_of(inst.events.begin(), inst.events.end(), [](auto& e) { return IsObserverEvent(e); });
    // Coverage comes before the mismatch rule, so a processor subscribed only to clipboard.pasted
    // is told that it lacks an event, not that the event is wrong.
    if ((spec.Has("processor") && !has_proc) || (spec.Has("observer") && !has_obs))
      return Fail(Refuse(id, "no subscribed event for one of its capabilities"));
    for (const auto& ev : inst.events) {
      if ((IsProcessorEvent(ev) && !spec.Has("processor")) || (IsObserverEvent(ev) && !spec.Has("observer")))
        return Fail(Refuse(id, "an event does not match its capabilities"));
    }
  }
  return Ok();
}

}  // namespace kivo::engine::registry
