/*
 * Turns service state (configuration, plug-ins, sync backends, peers, pending pairings,
 * candidates) into display-ready rows and texts. projectSnapshot drives the work: it takes the raw
 * input by value, compares it with the view state held in `before`, and returns one projection. It
 * settles the channels and the pairing backend first, because the check for a finished pairing
 * further down reads them, along with the device rows. The JSON helpers at the top supply defaults
 * for absent members, and the time helpers format relative to the one clock passed in, so the
 * texts of a projection agree with each other. Apart from constant tables and fallback values, no
 * state is kept between calls.
 */
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"

#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktopui {
namespace {

using api::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kOverlay = "builtin.nettrell";

// The Chinese source text is itself the lookup key, so editing a literal at a call site also
// changes which translation is looked up.
std::string tr(std::string_view language, std::string_view text) {
  return std::string(i18n::Translate(language, text));
}

// A translated text with its one "%d" filled in.
std::string trCount(std::string_view language, std::string_view text, int64_t n) {
  std::string out = tr(language, text);
  // Only the first "%d" is replaced, and a translation without one is returned as it is, dropping
  // the number.
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

// The service's records are read leniently, as the client reads them: a
// member that is missing or of another type reads as its zero value.
const Json* member(const Json& j, const char* key) {
  // The returned pointer points into `j`, so `j` must stay alive and unmodified while it is used.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::string str(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Integers only: a fraction such as 1.5, or a number in quotes, reads as 0.
int64_t i64(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return 0;
}
// Keeps "not set" apart from false. The policy code depends on this, since an unset flag there
// means allowed while an explicit false means blocked.
std::optional<bool> optBool(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
bool boolean(const Json& j, const char* key) { return optBool(j, key).value_or(false); }

std::tm localTm(wallTime t) {
  // Rounds down to the whole second, towards the past even for times before 1970, so a fraction
  // never moves the clock text forward.
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// Local midnight of the day `days` away from the day of `now`; mktime takes
// the daylight-saving changes between them into account.
wallTime localMidnight(wallTime now, int days) {
  std::tm tm = localTm(now);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The day may leave the month's range; mktime normalises it. On 1 March with days = -1 the day
  // becomes 0, which is the last day of February.
  tm.tm_mday += days;
  // -1 makes mktime work out daylight saving for the target day. Keeping the flag from `now` could
  // put the result an hour off across a change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string clockText(const std::tm& tm) { return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min); }

// The configuration document's entry of a plug-in instance; null when absent.
const Json& instanceOf(const Json& configState, const std::string& id) {
  // A static null value, so that the reference returned for a missing entry outlives the call.
  // Lookups in it find nothing and yield their defaults. Otherwise the reference points into
  // `configState`.
  static const Json none;
  const Json* cfg = member(configState, "config");
  const Json* plugins = cfg != nullptr ? member(*cfg, "plugins") : nullptr;
  const Json* instances = plugins != nullptr ? member(*plugins, "instances") : nullptr;
  const Json* inst = instances != nullptr ? member(*instances, id.c_str()) : nullptr;
  return inst != nullptr && inst->is_object() ? *inst : none;
}

// Fills in the policy part of a channel from the "sync" object of its plug-in entry. With no such
// object nothing is blocked and the size limit is 0, which the label shows as no limit.
void applyPolicy(syncChannel& c, const Json& instance, std::string_view language) {
  static const Json none;
  const Json* s = member(instance, "sync");
  const Json& sync = s != nullptr ? *s : none;
  std::optional<bool> text = optBool(sync, "text"), images = optBool(sync, "images"), files = optBool(sync, "files");
  c.autoFileMaxBytes = i64(sync, "auto_file_max_bytes");
  c.policy = syncPolicyLabel(text, images, files, c.autoFileMaxBytes, language);
  // True only for an explicit false; an unset optional compares unequal to false.
  c.noText = text == false;
  c.noImages = images == false;
  c.noFiles = files == false;
}

bool hasCapability(const api::PluginInfo& p, std::string_view cap) {
  for (const auto& c : p.capabilities)
    if (c == cap) return true;
  return false;
}

// True when a key is "plugins" itself or lies below it, such as "plugins.instances". The dot in
// the prefix keeps out a key that merely starts with the same letters. Entries that are not
// strings are skipped.
bool restartKeysTouchPlugins(const Json& configState) {
  const Json* keys = member(configState, "restart_required");
  if (keys == nullptr || !keys->is_array()) return false;
  for (const Json& k : *keys) {
    if (!k.is_string()) continue;
    const std::string& s = k.get_ref<const std::string&>();
    if (s == "plugins" || s.starts_with("plugins.")) return true;
  }
  return false;
}

std::string pickPairingBackend(const std::vector<api::SyncBackendInfo>& backends, std::string_view current) {
  // The current choice is kept as long as it still qualifies, so the selection does not jump
  // between snapshots when another backend comes up. An empty result means that no running backend
  // can pair.
  auto qualifies = [](const api::SyncBackendInfo& b) { return b.pairing && b.state == "running"; };
  if (!current.empty()) {
    for (const auto& b : backends)
      if (b.id == current && qualifies(b)) return std::string(current);
  }
  // The built-in overlay makes the invitations whenever it can; otherwise
  // the last backend that can.
  std::string chosen;
  for (const auto& b : backends) {
    if (!qualifies(b)) continue;
    chosen = b.id;
    if (b.id == kOverlay) break;
  }
  return chosen;
}

const Json* colorMode(const Json& configState) {
  const Json* cfg = member(configState, "config");
  const Json* desktop = cfg != nullptr ? member(*cfg, "desktop") : nullptr;
  return desktop != nullptr ? member(*desktop, "color_mode") : nullptr;
}

std::string configuredRelayURL(const Json& configState) {
  const Json* cfg = member(configState, "config");
  const Json* sync = cfg != nullptr ? member(*cfg, "sync") : nullptr;
  const Json* relay = sync != nullptr ? member(*sync, "relay") : nullptr;
  return relay != nullptr ? str(*relay, "url") : std::string();
}

}  // namespace

// The checks run from narrow to wide, and their order matters. With now at 00:10, a time of 23:30
// the day before is caught by the minutes check as 40 minutes ago, before the calendar day is
// looked at. With now at 14:00, 09:05 falls through to today's clock time.
std::string formatRelativeAt(wallTime t, const relativeClock& clock) {
  const wallTime now = clock.now;
  const auto d = std::chrono::duration_cast<milliseconds>(now - t);
  // Accepts times slightly in the future too, so a small clock difference between devices does not
  // show up as a date.
  if (d > -seconds(60) && d < seconds(60)) return tr(clock.language, "刚刚");
  if (d >= seconds(60) && d < seconds(3600))
    return trCount(clock.language, "%d 分钟前", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  const std::tm tm = localTm(t);
  const wallTime today = localMidnight(now, 0);
  if (t >= today && t <= now + seconds(60)) return tr(clock.language, "今天") + " " + clockText(tm);
  // Older than yesterday, or more than a minute ahead of now: both get the full date. What remains
  // after this lies within yesterday.
  if (t < localMidnight(now, -1) || t >= today)
    return fmt::format("{:04d}-{:02d}-{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, clockText(tm));
  return tr(clock.language, "昨天") + " " + clockText(tm);
}

// Zero or a negative value means no time is known and gives an empty text rather than a date in
// 1970. formatLastActiveMs does the same for milliseconds.
std::string formatSeen(int64_t unixSeconds, const relativeClock& clock) {
  if (unixSeconds <= 0) return "";
  return formatRelativeAt(wallTime(seconds(unixSeconds)), clock);
}

std::string formatLastActiveMs(int64_t unixMs, const relativeClock& clock) {
  if (unixMs <= 0) return "";
  return formatRelativeAt(wallTime(milliseconds(unixMs)), clock);
}

// An unset flag counts as allowed. With text unset, images false, files true and a limit of
// 10485760 bytes, the label joins the text part and a file part of 10 MB. The division drops any
// fraction of a megabyte. If all three are false the label is empty.
std::string syncPolicyLabel(std::optional<bool> text, std::optional<bool> images, std::optional<bool> files,
                            int64_t autoFileMaxBytes, std::string_view language) {
  std::vector<std::string> parts;
  if (text != false) parts.push_back(tr(language, "文本"));
  if (images != false) parts.push_back(tr(language, "图片"));
  if (files != false) {
    parts.push_back(autoFileMaxBytes > 0 ? trCount(language, "文件 ≤%d MB", autoFileMaxBytes / 1048576)
                                         : tr(language, "文件"));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

backendNames buildBackendNames(const std::vector<api::SyncBackendInfo>& backends,
                               const std::vector<api::PluginInfo>& plugins) {
  backendNames names;
  // emplace keeps the first entry for an id, so backends must go in before plug-ins.
  for (const auto& b : backends) names.emplace(b.id, b.implementation_id);
  for (const auto& p : plugins) names.emplace(p.id, p.implementation_id);  // keeps a backend's own
  return names;
}

device projectLivePeer(const backendNames& names, const api::PeerStatus& peer, const relativeClock& clock) {
  device row;
  for (const Json& b : peer.bindings) {
    deviceBinding x;
    x.id = str(b, "id");
    x.instanceID = str(b, "instance_id");
    auto it = names.find(x.instanceID);
    // Falls back to the instance id when the name is unknown or empty, so the binding still has
    // something to show.
    x.implementationID = it != names.end() && !it->second.empty() ? it->second : x.instanceID;
    x.state = str(b, "state");
    x.syncEnabled = boolean(b, "sync_enabled");
    static const Json none;
    const Json* p = member(b, "policy");
    const Json& policy = p != nullptr ? *p : none;
    // A direction that is missing or not a string reads as "bidirectional"; the service's other
    // values pass through unchanged.
    auto direction = [&](const char* key) {
      std::string v = str(policy, key);
      return v.empty() ? std::string("bidirectional") : v;
    };
    x.policy = {direction("text"), direction("images"), direction("files")};
    x.connection = str(b, "connection");
    x.connectionPath = str(b, "connection_path");
    x.latencyMs = i64(b, "latency_ms");
    x.lastChecked = formatLastActiveMs(i64(b, "last_checked_ms"), clock);
    x.revision = i64(b, "revision");
    x.lastActive = formatLastActiveMs(i64(b, "last_active_ms"), clock);
    x.lastError = str(b, "last_error");
    x.relayRouteReady = boolean(b, "relay_route_ready");
    row.bindings.push_back(std::move(x));
  }
  if (peer.device_info) {
    std::string kind = str(*peer.device_info, "kind"), os = str(*peer.device_info, "os");
    static const std::set<std::string, std::less<>> kinds{"phone", "tablet", "unknown", "computer"};
    static const std::set<std::string, std::less<>> systems{"linux", "macos", "android", "unknown", "windows", "ios"};
    // Values outside the two sets become "unknown", so later code meets only the listed words.
    // Such a kind gets the "devices" icon below, whereas a peer that sent no device info at all
    // gets "desktop".
    row.deviceInfo = desktopui::deviceInfo{kinds.contains(kind) ? kind : "unknown", systems.contains(os) ? os : "unknown"};
    const std::string& k = row.deviceInfo->kind;
    row.icon = k == "phone" ? "phone" : k == "tablet" ? "tablet" : k == "computer" ? "desktop" : "devices";
  } else {
    row.icon = "desktop";
  }
  row.id = peer.id;
  row.name = peer.name;
  row.userName = peer.user_name;
  row.reportedName = peer.reported_name;
  row.online = peer.connected;
  row.lastSeen = formatSeen(peer.last_seen, clock);
  row.fingerprint = peer.fingerprint;
  row.revision = peer.revision;
  return row;
}

// Builds the channel list in three passes: reported backends, then the built-in overlay, then
// plug-ins able to sync that no backend represents. `seen` carries the ids from pass to pass, so a
// plug-in already listed as a backend is not added again.
syncChannelsProjection projectLiveSyncChannels(const Json& configState, const std::vector<api::PluginInfo>& plugins,
                                               const std::vector<api::SyncBackendInfo>& backends,
                                               std::string_view pairingBackend, std::string_view language) {
  // Holds pointers into `plugins`, valid for this call only. For a repeated id the first plug-in
  // wins.
  std::map<std::string, const api::PluginInfo*> byID;
  for (const auto& p : plugins) byID.emplace(p.id, &p);
  std::set<std::string> seen;
  syncChannelsProjection out;
  for (const auto& b : backends) {
    seen.insert(b.id);
    const Json& inst = instanceOf(configState, b.id);
    bool restart = false;
    if (auto it = byID.find(b.id); it != byID.end()) {
      restart = it->second->restart;
    } else if (b.id == kOverlay) {
      // No plug-in record exists here, so the configuration decides: the overlay is still reported
      // while its entry says enabled = false, and that change waits for a restart.
      restart = optBool(inst, "enabled") == false;
    }
    syncChannel c{b.id, b.implementation_id, b.transport_kind, b.state, b.pairing, b.external_channels, restart};
    applyPolicy(c, inst, language);
    out.channels.push_back(std::move(c));
  }
  // The built-in overlay is listed even while it does not run, so that it
  // can be switched back on.
  if (!seen.contains(std::string(kOverlay))) {
    seen.insert(std::string(kOverlay));
    // The reverse of the case above: the overlay is not reported, so a restart is pending unless
    // it was explicitly disabled. A missing "enabled" counts as on.
    const Json& inst = instanceOf(configState, std::string(kOverlay));
    syncChannel c{std::string(kOverlay), std::string(kOverlay), "peer_sessions", "disabled", true, false,
                  optBool(inst, "enabled").value_or(true)};
    applyPolicy(c, inst, language);
    out.channels.push_back(std::move(c));
  }
  for (const auto& p : plugins) {
    if (seen.contains(p.id) || !hasCapability(p, "sync_backend")) continue;
    seen.insert(p.id);
    // The values are positional and must follow the order syncChannel expects. The plug-in has no
    // reported backend, so its state is "disabled", and being configured is enough to mark a
    // restart as pending.
    syncChannel c{p.id, p.implementation_id, p.transport_kind, "disabled",
                  p.transport_kind == "peer_sessions" && !p.external_channels, p.external_channels,
                  p.restart || p.configured};
    applyPolicy(c, instanceOf(configState, p.id), language);
    out.channels.push_back(std::move(c));
  }
  out.restartPending = restartKeysTouchPlugins(configState);
  for (const auto& c : out.channels) out.restartPending = out.restartPending || c.restart;
  // Picks from the reported backends only, so a channel added above as "disabled" cannot become
  // the pairing backend.
  out.pairingBackend = pickPairingBackend(backends, pairingBackend);
  return out;
}

// Uses the same formatters as the projection and returns the texts in a fixed order: a peer's
// last-seen time, then the checked and active times of its bindings. Unknown times stay in as
// empty strings, which keeps the positions stable.
std::vector<std::string> statusTimeTexts(const api::DeviceStatus& status, const relativeClock& clock) {
  std::vector<std::string> texts;
  for (const auto& peer : status.peers) {
    texts.push_back(formatSeen(peer.last_seen, clock));
    for (const Json& b : peer.bindings) {
      texts.push_back(formatLastActiveMs(i64(b, "last_checked_ms"), clock));
      texts.push_back(formatLastActiveMs(i64(b, "last_active_ms"), clock));
    }
  }
  return texts;
}

snapshotProjection projectSnapshot(snapshotInput in, const snapshotBefore& before, const relativeClock& clock) {
  snapshotProjection out;
  // Reads the configuration, plug-ins and backends by reference. They are moved into the result
  // only at the very end, because later steps still need them.
  syncChannelsProjection sc =
      projectLiveSyncChannels(in.config, in.plugins, in.syncBackends, before.pairingBackend, clock.language);
  out.syncChannels = std::move(sc.channels);
  out.restartPending = sc.restartPending;
  out.pairingBackend = std::move(sc.pairingBackend);

  if (const Json* mode = colorMode(in.config); mode != nullptr && mode->is_string()) out.theme = mode->get<std::string>();
  // Set only when the configured address differs from the one last synced, so an unchanged
  // configuration does not touch the field.
  if (std::string url = configuredRelayURL(in.config); url != before.relayURLSynced) out.relayURL = std::move(url);
  out.tags = std::move(in.tags);

  device self;
  self.id = "local";
  self.name = in.status.name;
  self.deviceID = in.status.id;
  self.icon = "desktop";
  self.deviceInfo = deviceInfo{"computer", "linux"};
  self.online = true;
  // The local device goes in ahead of the peers and so is the first row.
  out.devices.push_back(std::move(self));
  // An edit in progress survives; a draft that only showed the old name
  // follows the new one.
  out.deviceName = before.deviceName.empty() || before.deviceName == before.firstDeviceName ? in.status.name
                                                                                            : before.deviceName;

  const backendNames names = buildBackendNames(in.syncBackends, in.plugins);
  for (const auto& peer : in.status.peers) {
    if (peer.kind == "external") {
      out.channels.push_back({peer.id, peer.name, peer.backend_id, peer.enabled, peer.auto_apply,
                              peer.remote_revocation, peer.revision, formatSeen(peer.last_seen, clock),
                              peer.last_error});
    } else {
      out.devices.push_back(projectLivePeer(names, peer, clock));
    }
    // Both kinds of peer are recorded by id, including external ones that have no device row. The
    // pairing check below looks them up here.
    out.peers.insert_or_assign(peer.id, peer);
  }

  for (const auto& p : in.status.pending) {
    pendingDevice row{p.id, p.name, p.via, p.by_code, p.fingerprint, p.revision};
    // A ticket counts as such only for a pairing made by code; the method alone is not enough.
    row.byTicket = p.by_code && p.pair_method == "ticket";
    for (const Json& path : p.paths) {
      // Paths that have left the "pending" state are left out, so a row may end up with no paths.
      if (str(path, "state") != "pending") continue;
      row.paths.push_back({str(path, "id"), str(path, "instance_id"), "pending", i64(path, "revision")});
    }
    out.pendingDevices.push_back(std::move(row));
    out.pending.insert_or_assign(p.id, p);
  }

  for (const auto& c : in.candidates) {
    if (c.ignored) continue;
    std::string introducer;
    for (const auto& name : c.introduced_by) {
      if (!introducer.empty()) introducer += "、";
      introducer += name;
    }
    out.candidates.push_back({c.id, c.name, std::move(introducer), c.backend_id});
  }

  // A join counts as finished only once the device is a peer and no longer pending. If a device
  // task is running and a pairing backend exists, the device also needs an "authorized" binding on
  // that very backend; a binding through another one does not complete it.
  if (before.joinDeviceID && out.peers.contains(*before.joinDeviceID) && !out.pending.contains(*before.joinDeviceID)) {
    const std::string& id = *before.joinDeviceID;
    bool complete = before.deviceTaskForID.empty() || out.pairingBackend.empty();
    for (const auto& row : out.devices) {
      if (complete || row.id != id) continue;
      for (const auto& b : row.bindings)
        if (b.state == "authorized" && b.instanceID == out.pairingBackend) complete = true;
    }
    if (complete) out.pairedDeviceID = id;
  }

  // Nothing selected but entries present: the first entry is chosen. A selection stays valid while
  // it is among the entries or equals the retained id; otherwise it is cleared and its detail
  // dropped.
  std::string selected = before.selected;
  if (selected.empty() && !before.entryIDs.empty()) {
    selected = before.entryIDs.front();
    out.selectEntry = selected;
  }
  bool loaded = !selected.empty() && selected == before.retainedID;
  for (const auto& id : before.entryIDs) loaded = loaded || id == selected;
  if (!loaded) {
    // Selecting nothing again when nothing is selected would only clear
    // the window's notice on every snapshot.
    if (!selected.empty()) out.selectEntry = std::string();
    out.dropDetail = true;
  }

  // These moves come last, since the steps above read `in.config`, `in.plugins` and
  // `in.syncBackends`. Anything added after them must read from `out`.
  out.config = std::move(in.config);
  out.actions = std::move(in.actions);
  out.externalPlugins = std::move(in.plugins);
  out.syncBackends = std::move(in.syncBackends);
  return out;
}

}  // namespace kivo::desktopui
