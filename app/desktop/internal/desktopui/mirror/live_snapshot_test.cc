/*
 * Checks the snapshot projection from the outside: relative times and policy labels first, then
 * backend names, one peer's row, the sync channels, and last the whole snapshot. Most tests are
 * tables whose rows differ in one input, and a row's name or input is printed when it fails. Small
 * builders supply records with sensible defaults, which a test then overrides field by field. The
 * code under test takes the time, the language and the window's earlier state as arguments, so the
 * one piece of process state handled here is the time zone. Tests that compare clock times hold a
 * guard for that zone from their first line.
 */
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

using api::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed local time zone (UTC+8, no daylight saving) for the duration of a
// test, so that "today" and "yesterday" do not depend on the machine.
class FixedZone {
 public:
  // Copies the old TZ into a string before setenv runs, because the pointer from getenv may stop
  // being valid once the variable changes. In the POSIX form the offset is what must be added to
  // local time to reach UTC, so "CST-8" lies eight hours ahead of UTC.
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CST-8", 1);
    // Changing the variable is not enough by itself: tzset makes the C library read it again, so
    // later conversions use the new zone.
    tzset();
  }
  // Puts the zone back even when an ASSERT leaves the test early, since the destructor runs on
  // that return too. Without it the following tests in the same process would inherit UTC+8.
  ~FixedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was not set has to be removed again rather than set to some value, so that the
      // system's default zone applies as before.
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone when it is destroyed, while the first guard is still meant to
  // hold it.
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  // Holds no value when TZ was unset at construction; the destructor chooses between setenv and
  // unsetenv by this.
  std::optional<std::string> saved_;
};

// Builds a moment from local calendar fields. mktime reads them in the process's current zone, so
// a FixedZone must already be alive when this is called, or the result depends on the machine.
wallTime local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2026-03-10 is stored as year 126, month 2,
  // day 10.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies, instead of asserting
  // one or the other.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The two units match the two formatters: formatSeen takes seconds and formatLastActiveMs takes
// milliseconds. The cast drops the fraction, so sub-second cases have to go through unixMs.
int64_t unixSeconds(wallTime t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }
int64_t unixMs(wallTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Walks through the limits where one text form gives way to the next, in the source language and
// in English, so both the chosen form and its translation are pinned.
TEST(RelativeTime, BoundariesOfEachForm) {
  // Must come before the first call of local(), which converts with whatever zone is in force at
  // that moment.
  FixedZone zone;
  const wallTime now = local(2026, 3, 10, 15, 30, 0);
  const wallTime today = local(2026, 3, 10, 0, 0, 0);
  const wallTime yesterday = local(2026, 3, 9, 0, 0, 0);
  // Each row carries its own `now`, because the last two rows need a clock shortly after midnight
  // while the others use 15:30.
  struct Case {
    const char* name;
    wallTime t;
    wallTime now;
    const char* zh;
    const char* en;
  };
  // Minutes are whole ones: 3599 s gives 59, and 3600 s switches to the clock time 14:30. Slightly
  // future times are tolerated, as 30 s ahead still reads "just now" and 60 s ahead still reads as
  // today 15:31. From 61 s ahead the full date appears, even on the same day. In the past,
  // yesterday's range starts exactly at its midnight; one second earlier gives the full date.
  const Case cases[] = {
      {"now", now, now, "刚刚", "Just now"},
      {"59.999 s ago", now - milliseconds(59999), now, "刚刚", "Just now"},
      {"30 s ahead", now + seconds(30), now, "刚刚", "Just now"},
      {"60 s ago", now - seconds(60), now, "1 分钟前", "1 min ago"},
      {"90 s ago", now - seconds(90), now, "1 分钟前", "1 min ago"},
      {"3599 s ago", now - seconds(3599), now, "59 分钟前", "59 min ago"},
      {"an hour ago", now - seconds(3600), now, "今天 14:30", "Today 14:30"},
      {"two hours ago", now - seconds(7200), now, "今天 13:30", "Today 13:30"},
      {"midnight today", today, now, "今天 00:00", "Today 00:00"},
      {"60 s ahead", now + seconds(60), now, "今天 15:31", "Today 15:31"},
      {"61 s ahead", now + seconds(61), now, "2026-03-10 15:31", "2026-03-10 15:31"},
      {"2 min ahead", now + seconds(120), now, "2026-03-10 15:32", "2026-03-10 15:32"},
      {"a day ahead", now + seconds(86400), now, "2026-03-11 15:30", "2026-03-11 15:30"},
      {"just before midnight", today - seconds(1), now, "昨天 23:59", "Yesterday 23:59"},
      {"midnight yesterday", yesterday, now, "昨天 00:00", "Yesterday 00:00"},
      {"before yesterday", yesterday - seconds(1), now, "2026-03-08 23:59", "2026-03-08 23:59"},
      {"last year", local(2025, 12, 31, 8, 5, 0), now, "2025-12-31 08:05", "2025-12-31 08:05"},
      // Minutes win over the day: 20 minutes ago is yesterday's 23:50.
      {"minutes across midnight", local(2026, 3, 9, 23, 50, 0), local(2026, 3, 10, 0, 10, 0), "20 分钟前",
       "20 min ago"},
      {"yesterday evening", local(2026, 3, 9, 23, 0, 0), local(2026, 3, 10, 0, 30, 0), "昨天 23:00",
       "Yesterday 23:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRelativeAt(c.t, {c.now, "zh-CN"}), c.zh) << c.name;
    EXPECT_EQ(formatRelativeAt(c.t, {c.now, "en"}), c.en) << c.name;
  }
}

// Zero and negative times mean "never seen" and give an empty text, not a date around 1970.
TEST(RelativeTime, SecondsAndMillisecondsWithNeverSeen) {
  FixedZone zone;
  const wallTime now = local(2026, 3, 10, 15, 30, 0);
  const relativeClock clock{now, "zh-CN"};
  EXPECT_EQ(formatSeen(0, clock), "");
  EXPECT_EQ(formatSeen(-5, clock), "");
  EXPECT_EQ(formatLastActiveMs(0, clock), "");
  EXPECT_EQ(formatLastActiveMs(-1, clock), "");
  // 7200 s before 15:30 is 13:30 on the same day, past the hour in which minutes are counted.
  EXPECT_EQ(formatSeen(unixSeconds(now - seconds(7200)), clock), "今天 13:30");
  EXPECT_EQ(formatLastActiveMs(unixMs(now - seconds(90)), clock), "1 分钟前");
  // Milliseconds are not mistaken for seconds: 59.5 s ago is still "刚刚".
  EXPECT_EQ(formatLastActiveMs(unixMs(now - milliseconds(59500)), clock), "刚刚");
  // 60.5 s is over the one-minute limit and counts as one whole minute; together with the 59.5 s
  // check above it brackets that limit at millisecond precision.
  EXPECT_EQ(formatLastActiveMs(unixMs(now - milliseconds(60500)), clock), "1 分钟前");
}

// An absent flag and an explicit true must give the same label, and a false flag removes its part
// together with the separator.
TEST(SyncPolicyLabel, PartsAndLimit) {
  struct Case {
    std::optional<bool> text, images, files;
    int64_t limit;
    const char* zh;
  };
  // One MB is 1048576 bytes here and the division drops the rest: 1048575 gives 0, 1048576 gives 1
  // and 10485760 gives 10. A limit of zero or less shows no limit. The limit belongs to the files
  // part, so it disappears with it when files are off, even if a size is set.
  const Case cases[] = {
      {{}, {}, {}, 10485760, "文本 · 图片 · 文件 ≤10 MB"},
      {{}, {}, {}, 1048575, "文本 · 图片 · 文件 ≤0 MB"},
      {{}, {}, {}, 1048576, "文本 · 图片 · 文件 ≤1 MB"},
      {{}, {}, {}, 0, "文本 · 图片 · 文件"},
      {{}, {}, {}, -1, "文本 · 图片 · 文件"},
      {true, true, true, 0, "文本 · 图片 · 文件"},
      {false, {}, {}, 0, "图片 · 文件"},
      {{}, false, {}, 0, "文本 · 文件"},
      {{}, {}, false, 10485760, "文本 · 图片"},
      {false, false, {}, 2097152, "文件 ≤2 MB"},
      {false, false, false, 10485760, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syncPolicyLabel(c.text, c.images, c.files, c.limit, "zh-CN"), c.zh) << c.zh;
  }
  EXPECT_EQ(syncPolicyLabel({}, {}, {}, 10485760, "en"), "Text · Images · Files ≤10 MB");
  // A third language shows that the words go through translation while the separators stay the
  // same.
  EXPECT_EQ(syncPolicyLabel({}, {}, {}, 0, "de"), "Text · Bilder · Dateien");
}

// The id "lan.home" is given by both sources with different implementations. The backend's
// "acme.lan" must win over the plug-in's "other.impl", while "cloud.work", known to the plug-ins
// alone, is still added.
TEST(BackendNames, BackendsFirstThenPlugins) {
  std::vector<api::SyncBackendInfo> backends(2);
  backends[0].id = "builtin.nettrell";
  backends[0].implementation_id = "builtin.nettrell";
  backends[1].id = "lan.home";
  backends[1].implementation_id = "acme.lan";
  std::vector<api::PluginInfo> plugins(2);
  plugins[0].id = "lan.home";
  plugins[0].implementation_id = "other.impl";
  plugins[1].id = "cloud.work";
  plugins[1].implementation_id = "acme.cloud";
  backendNames names = buildBackendNames(backends, plugins);
  EXPECT_EQ(names, (backendNames{{"builtin.nettrell", "builtin.nettrell"},
                                 {"lan.home", "acme.lan"},
                                 {"cloud.work", "acme.cloud"}}));
}

// A minimal sync path record. Policy, connection, times and last error are left out on purpose, so
// tests can check what their absence turns into; sync is on and the revision is 3 unless
// overridden.
Json binding(const char* id, const char* instance, const char* state) {
  return Json{{"id", id}, {"instance_id", instance}, {"state", state}, {"sync_enabled", true}, {"revision", 3}};
}

// Uses one path with nearly everything filled in and one with little, so that copied values and
// fallbacks are both visible, and checks that the paths keep their order.
TEST(ProjectLivePeer, BindingsInOrderWithNamesAndPolicy) {
  FixedZone zone;
  const wallTime now = local(2026, 3, 10, 15, 30, 0);
  const relativeClock clock{now, "zh-CN"};
  api::PeerStatus peer;
  peer.id = "peer-a";
  peer.name = "Laptop";
  peer.user_name = "My laptop";
  peer.reported_name = "thinkpad";
  peer.fingerprint = "fp-a";
  peer.connected = true;
  // The peer's own time is in seconds, whereas the paths' times below are in milliseconds; mixing
  // the two would give absurd dates.
  peer.last_seen = unixSeconds(now - seconds(7200));
  peer.revision = 9;
  Json first = binding("b1", "builtin.nettrell", "authorized");
  // An empty direction and a missing one are treated alike: both become "bidirectional", and
  // "send_only" is kept.
  first["policy"] = {{"text", "send_only"}, {"images", ""}};  // files missing, images empty
  first["connection"] = "connected";
  first["connection_path"] = "direct";
  first["latency_ms"] = 12;
  first["last_checked_ms"] = unixMs(now - seconds(90));
  first["last_active_ms"] = unixMs(now - seconds(10));
  first["relay_route_ready"] = true;
  Json second = binding("b2", "unknown.instance", "pending");
  second["sync_enabled"] = false;
  second["last_error"] = "refused";
  peer.bindings = {first, second};
  // The known instance maps to a name that differs from its id, so a successful lookup can be told
  // from the fallback to the instance id. The entry with an empty name is for the last check of
  // this test.
  const backendNames names{{"builtin.nettrell", "builtin.nettrell.impl"}, {"empty.name", ""}};

  device row = projectLivePeer(names, peer, clock);
  EXPECT_EQ(row.id, "peer-a");
  EXPECT_EQ(row.name, "Laptop");
  EXPECT_EQ(row.userName, "My laptop");
  EXPECT_EQ(row.reportedName, "thinkpad");
  // The service's device id is filled in on the "local" row alone, so a peer's row must leave it
  // empty.
  EXPECT_EQ(row.deviceID, "");
  EXPECT_EQ(row.icon, "desktop");
  EXPECT_FALSE(row.deviceInfo.has_value());
  EXPECT_TRUE(row.online);
  EXPECT_EQ(row.lastSeen, "今天 13:30");
  EXPECT_EQ(row.fingerprint, "fp-a");
  EXPECT_EQ(row.revision, 9);
  // An ASSERT, because the references taken below would index past the end if a path were missing.
  ASSERT_EQ(row.bindings.size(), 2u);
  const deviceBinding& a = row.bindings[0];
  EXPECT_EQ(a.id, "b1");
  EXPECT_EQ(a.instanceID, "builtin.nettrell");
  EXPECT_EQ(a.implementationID, "builtin.nettrell.impl");
  EXPECT_EQ(a.state, "authorized");
  EXPECT_TRUE(a.syncEnabled);
  EXPECT_EQ(a.policy, (bindingSyncPolicy{"send_only", "bidirectional", "bidirectional"}));
  EXPECT_EQ(a.connection, "connected");
  EXPECT_EQ(a.connectionPath, "direct");
  EXPECT_EQ(a.latencyMs, 12);
  EXPECT_EQ(a.lastChecked, "1 分钟前");
  EXPECT_EQ(a.lastActive, "刚刚");
  EXPECT_EQ(a.revision, 3);
  EXPECT_TRUE(a.relayRouteReady);
  const deviceBinding& b = row.bindings[1];
  EXPECT_EQ(b.id, "b2");
  EXPECT_EQ(b.implementationID, "unknown.instance");  // unknown backends show their instance
  EXPECT_EQ(b.state, "pending");
  EXPECT_FALSE(b.syncEnabled);
  EXPECT_EQ(b.policy, (bindingSyncPolicy{"bidirectional", "bidirectional", "bidirectional"}));
  // The second path has no times at all, and a missing time must read as never rather than as an
  // old date.
  EXPECT_EQ(b.lastChecked, "");
  EXPECT_EQ(b.lastActive, "");
  EXPECT_EQ(b.lastError, "refused");
  EXPECT_FALSE(b.relayRouteReady);

  // A name map entry that is empty falls back to the instance id too.
  peer.bindings = {binding("b3", "empty.name", "authorized")};
  EXPECT_EQ(projectLivePeer(names, peer, clock).bindings.at(0).implementationID, "empty.name");
}

// The icon follows the normalised kind: computers get "desktop", phones and tablets their own, and
// an unknown kind gets "devices". The operating system has no influence on it.
TEST(ProjectLivePeer, DeviceInfoNormalisedAndIcon) {
  struct Case {
    std::optional<Json> info;
    std::optional<deviceInfo> want;
    const char* icon;
  };
  // No record and an empty record differ: without one there is no device info and the icon is
  // "desktop", while an empty object gives "unknown" for both values and the icon "devices".
  // Matching is case-sensitive, so "Phone" is unknown. Kind and system are normalised separately,
  // as "unknown" with "linux" keeps its system.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "desktop"},
      {Json{{"kind", "phone"}, {"os", "android"}}, deviceInfo{"phone", "android"}, "phone"},
      {Json{{"kind", "tablet"}, {"os", "ios"}}, deviceInfo{"tablet", "ios"}, "tablet"},
      {Json{{"kind", "computer"}, {"os", "macos"}}, deviceInfo{"computer", "macos"}, "desktop"},
      {Json{{"kind", "computer"}, {"os", "windows"}}, deviceInfo{"computer", "windows"}, "desktop"},
      {Json{{"kind", "unknown"}, {"os", "linux"}}, deviceInfo{"unknown", "linux"}, "devices"},
      {Json{{"kind", "watch"}, {"os", "wearos"}}, deviceInfo{"unknown", "unknown"}, "devices"},
      {Json{{"kind", "Phone"}, {"os", "Linux"}}, deviceInfo{"unknown", "unknown"}, "devices"},
      {Json::object(), deviceInfo{"unknown", "unknown"}, "devices"},
  };
  for (const Case& c : cases) {
    api::PeerStatus peer;
    peer.id = "p";
    peer.device_info = c.info;
    // An empty name map and a default clock are enough, since neither takes part in the device
    // info or the icon.
    device row = projectLivePeer({}, peer, {});
    EXPECT_EQ(row.deviceInfo, c.want) << (c.info ? c.info->dump() : "none");
    EXPECT_EQ(row.icon, c.icon) << (c.info ? c.info->dump() : "none");
  }
}

// Without `impl` the implementation id equals the instance id; tests pass one when they need to
// see which source a channel was built from.
api::SyncBackendInfo backend(const char* id, const char* state, bool pairing, const char* impl = "") {
  api::SyncBackendInfo b;
  b.id = id;
  b.implementation_id = *impl != '\0' ? impl : id;
  b.transport_kind = "peer_sessions";
  b.state = state;
  b.pairing = pairing;
  return b;
}

// A plug-in that counts as a sync backend through its capability. The ".impl" suffix makes a
// channel built from a plug-in recognisable by its implementation id.
api::PluginInfo syncPlugin(const char* id, const char* transport, bool external) {
  api::PluginInfo p;
  p.id = id;
  p.implementation_id = std::string(id) + ".impl";
  p.capabilities = {"sync_backend"};
  p.transport_kind = transport;
  p.external_channels = external;
  return p;
}

// Wraps plug-in instances in the shape of the configuration state. The restart list is empty by
// default, so a pending restart can then come from the channels alone.
Json configWithInstances(Json instances, Json restart = Json::array()) {
  return Json{{"revision", "r1"},
              {"config", {{"plugins", {{"instances", std::move(instances)}}}}},
              {"restart_required", std::move(restart)}};
}

// With no backends and no plug-ins given, the built-in channel must still be listed, as
// "disabled". It asks for a restart unless its instance says enabled = false: a missing instance
// or a missing flag counts as enabled, and enabled but not running means a restart is due.
TEST(ProjectLiveSyncChannels, OverlayListedWhenNotRunning) {
  struct Case {
    const char* name;
    Json instances;
    bool restart;
  };
  const Case cases[] = {
      {"no instance", Json::object(), true},
      {"instance without flag", Json{{"builtin.nettrell", Json::object()}}, true},
      {"enabled", Json{{"builtin.nettrell", {{"enabled", true}}}}, true},
      {"disabled explicitly", Json{{"builtin.nettrell", {{"enabled", false}}}}, false},
  };
  for (const Case& c : cases) {
    auto out = projectLiveSyncChannels(configWithInstances(c.instances), {}, {}, "", "zh-CN");
    ASSERT_EQ(out.channels.size(), 1u) << c.name;
    const syncChannel& ch = out.channels[0];
    EXPECT_EQ(ch.id, "builtin.nettrell") << c.name;
    EXPECT_EQ(ch.implementationID, "builtin.nettrell") << c.name;
    EXPECT_EQ(ch.transportKind, "peer_sessions") << c.name;
    EXPECT_EQ(ch.state, "disabled") << c.name;
    EXPECT_TRUE(ch.pairing) << c.name;
    EXPECT_FALSE(ch.externalChannels) << c.name;
    EXPECT_EQ(ch.restart, c.restart) << c.name;
    EXPECT_EQ(out.restartPending, c.restart) << c.name;
    // The channel is able to pair, but it is not running, so it cannot be chosen for invitations.
    EXPECT_EQ(out.pairingBackend, "") << c.name;
  }
}

// The mirror image of the case where nothing runs: a restart is due when the running state and the
// configured state disagree, so here it is the explicit enabled = false that asks for one.
TEST(ProjectLiveSyncChannels, RestartOfRunningBackends) {
  struct Case {
    const char* name;
    Json instances;
    std::vector<api::PluginInfo> plugins;
    bool restart;
  };
  // Same id as the running backend, with its own restart flag set; the configuration in that row
  // is empty, so the flag is the sole cause of the expected restart.
  api::PluginInfo listed = syncPlugin("builtin.nettrell", "peer_sessions", false);
  listed.restart = true;
  const Case cases[] = {
      {"running, no configuration", Json::object(), {}, false},
      {"running, enabled", Json{{"builtin.nettrell", {{"enabled", true}}}}, {}, false},
      {"running but switched off", Json{{"builtin.nettrell", {{"enabled", false}}}}, {}, true},
      // A listed plug-in's own flag decides.
      {"listed plug-in", Json{{"builtin.nettrell", {{"enabled", false}}}}, {syncPlugin("builtin.nettrell", "", false)},
       false},
      {"listed plug-in asks", Json::object(), {listed}, true},
  };
  for (const Case& c : cases) {
    auto out = projectLiveSyncChannels(configWithInstances(c.instances), c.plugins,
                                       {backend("builtin.nettrell", "running", true)}, "", "zh-CN");
    ASSERT_EQ(out.channels.size(), 1u) << c.name;  // neither the overlay nor the plug-in twice
    EXPECT_EQ(out.channels[0].state, "running") << c.name;
    EXPECT_EQ(out.channels[0].restart, c.restart) << c.name;
    EXPECT_EQ(out.restartPending, c.restart) << c.name;
  }
}

// Backends come first, then the built-in channel if it was not among them, then the remaining sync
// plug-ins in their given order. An id is listed once, and the plug-in without the "sync_backend"
// capability is left out.
TEST(ProjectLiveSyncChannels, OrderPluginsAndPolicies) {
  // Policies are read from the configuration per instance id, so they reach "lan.home", a backend,
  // and "cloud.work", a plug-in that is not running, in the same way.
  Json instances{{"lan.home", {{"sync", {{"text", false}, {"auto_file_max_bytes", 10485760}}}}},
                 {"cloud.work", {{"sync", {{"images", false}, {"files", false}, {"text", true}}}}}};
  std::vector<api::PluginInfo> plugins;
  plugins.push_back(syncPlugin("lan.home", "peer_sessions", false));  // already a backend
  plugins.push_back(syncPlugin("cloud.work", "peer_sessions", true));
  api::PluginInfo processor;
  processor.id = "ocr";
  processor.capabilities = {"processor"};
  plugins.push_back(processor);
  api::PluginInfo configured = syncPlugin("mesh.peer", "peer_sessions", false);
  // This flag is what separates "mesh.peer" from "cloud.work" in the restart checks below:
  // configured but not running asks for a restart, not configured does not.
  configured.configured = true;
  plugins.push_back(configured);
  api::PluginInfo store = syncPlugin("drive.store", "store", false);
  plugins.push_back(store);

  auto out = projectLiveSyncChannels(configWithInstances(instances), plugins,
                                     {backend("lan.home", "running", true, "acme.lan")}, "", "zh-CN");
  std::vector<std::string> ids;
  for (const auto& c : out.channels) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"lan.home", "builtin.nettrell", "cloud.work", "mesh.peer", "drive.store"}));

  const syncChannel& lan = out.channels[0];
  // "lan.home" is also in the plug-in list as "lan.home.impl"; seeing "acme.lan" proves that the
  // backend's record was used.
  EXPECT_EQ(lan.implementationID, "acme.lan");
  // Text is off, the other two flags are absent and count as on, and 10485760 / 1048576 gives the
  // 10.
  EXPECT_EQ(lan.policy, "图片 · 文件 ≤10 MB");
  EXPECT_TRUE(lan.noText);
  EXPECT_FALSE(lan.noImages);
  EXPECT_FALSE(lan.noFiles);
  EXPECT_EQ(lan.autoFileMaxBytes, 10485760);

  const syncChannel& cloud = out.channels[2];
  EXPECT_EQ(cloud.implementationID, "cloud.work.impl");
  EXPECT_EQ(cloud.state, "disabled");
  EXPECT_FALSE(cloud.pairing);  // peer sessions through external channels do not pair
  EXPECT_TRUE(cloud.externalChannels);
  EXPECT_FALSE(cloud.restart);
  EXPECT_EQ(cloud.policy, "文本");
  EXPECT_FALSE(cloud.noText);  // set to true is not "off"
  EXPECT_TRUE(cloud.noImages);
  EXPECT_TRUE(cloud.noFiles);

  const syncChannel& mesh = out.channels[3];
  EXPECT_TRUE(mesh.pairing);
  EXPECT_TRUE(mesh.restart);  // configured to run but not running yet
  EXPECT_EQ(mesh.policy, "文本 · 图片 · 文件");

  EXPECT_FALSE(out.channels[4].pairing);  // not a peer-sessions transport
  // Two channels cause this: "mesh.peer", and the built-in one, which is not running and not
  // switched off. The configuration's own restart list is empty.
  EXPECT_TRUE(out.restartPending);
}

// The key must be "plugins" itself or start with "plugins."; a bare prefix match would wrongly
// accept "pluginsx". One matching key in the list is enough, and a null list counts as empty.
TEST(ProjectLiveSyncChannels, RestartPendingFromConfigurationKeys) {
  // The overlay runs and nothing else asks for a restart; only the keys decide.
  struct Case {
    Json keys;
    bool want;
  };
  const Case cases[] = {
      {Json::array(), false},
      {Json::array({"plugins"}), true},
      {Json::array({"plugins.instances.lan.home.enabled"}), true},
      {Json::array({"pluginsx"}), false},
      {Json::array({"sync.relay.url"}), false},
      {Json::array({"sync.relay.url", "plugins.order"}), true},
      {Json(nullptr), false},
  };
  for (const Case& c : cases) {
    auto out = projectLiveSyncChannels(configWithInstances(Json::object(), c.keys), {},
                                       {backend("builtin.nettrell", "running", true)}, "", "zh-CN");
    EXPECT_EQ(out.restartPending, c.want) << c.keys.dump();
  }
}

// A backend qualifies when it can pair and is running. The current choice stays while it
// qualifies; otherwise the built-in one is taken, wherever it stands in the list, and failing that
// the last one that qualifies. With none left the choice is cleared, so a stale id is not kept.
TEST(ProjectLiveSyncChannels, PairingBackendChoice) {
  struct Case {
    const char* name;
    std::vector<api::SyncBackendInfo> backends;
    const char* current;
    const char* want;
  };
  const Case cases[] = {
      {"none qualifies", {backend("a", "running", false), backend("b", "stopped", true)}, "", ""},
      {"the only one", {backend("a", "running", true)}, "", "a"},
      {"the last of several", {backend("a", "running", true), backend("b", "running", true)}, "", "b"},
      {"overlay wins after",
       {backend("a", "running", true), backend("builtin.nettrell", "running", true)},
       "",
       "builtin.nettrell"},
      {"overlay wins before",
       {backend("builtin.nettrell", "running", true), backend("b", "running", true)},
       "",
       "builtin.nettrell"},
      {"overlay not running",
       {backend("builtin.nettrell", "starting", true), backend("b", "running", true)},
       "",
       "b"},
      {"kept while it qualifies",
       {backend("a", "running", true), backend("builtin.nettrell", "running", true)},
       "a",
       "a"},
      {"moves on when it stops",
       {backend("a", "stopped", true), backend("builtin.nettrell", "running", true)},
       "a",
       "builtin.nettrell"},
      {"moves on when it is gone", {backend("b", "running", true)}, "a", "b"},
      {"cleared when none is left", {backend("a", "running", false)}, "a", ""},
  };
  for (const Case& c : cases) {
    auto out = projectLiveSyncChannels(configWithInstances(Json::object()), {}, c.backends, c.current, "zh-CN");
    EXPECT_EQ(out.pairingBackend, c.want) << c.name;
  }
}

// Leaves `kind` at its default, which makes the peer an ordinary paired device; a test turns it
// into an external channel by setting "external".
api::PeerStatus peer(const char* id, const char* name, std::vector<Json> bindings = {}) {
  api::PeerStatus p;
  p.id = id;
  p.name = name;
  p.bindings = std::move(bindings);
  return p;
}

// The common starting point: one running backend that can pair, no peers and nothing pending.
// Tests change just the part they are about, and the pairing backend is "builtin.nettrell" unless
// they touch the backends.
snapshotInput baseSnapshot() {
  snapshotInput in;
  in.status.id = "self-id";
  in.status.name = "Workstation";
  in.config = Json{{"revision", "r1"},
                   {"config", {{"desktop", {{"color_mode", "dark"}}}, {"sync", {{"relay", {{"url", "https://relay.example"}}}}}}},
                   {"restart_required", Json::array()}};
  in.syncBackends = {backend("builtin.nettrell", "running", true)};
  return in;
}

// Sends one mixed snapshot through the projection to check that each record lands in the right
// list, and that the raw maps keep entries which the display lists separate.
TEST(ProjectSnapshot, DevicesChannelsPendingAndCandidates) {
  FixedZone zone;
  const wallTime now = local(2026, 3, 10, 15, 30, 0);
  snapshotInput in = baseSnapshot();
  in.status.peers.push_back(peer("p1", "Phone", {binding("b1", "builtin.nettrell", "authorized")}));
  api::PeerStatus ext = peer("ch1", "Shared drive");
  // The kind decides where the peer goes. It stands between two paired devices in the input, so
  // the device rows must close the gap and keep their order.
  ext.kind = "external";
  ext.backend_id = "drive.store";
  ext.enabled = true;
  ext.auto_apply = true;
  ext.remote_revocation = true;
  ext.revision = 4;
  ext.last_seen = unixSeconds(now - seconds(120));
  ext.last_error = "quota";
  in.status.peers.push_back(ext);
  in.status.peers.push_back(peer("p2", "Tablet"));

  api::PendingPeer waiting;
  waiting.id = "n1";
  waiting.name = "New laptop";
  waiting.via = "code";
  waiting.by_code = true;
  waiting.fingerprint = "fp-n1";
  waiting.revision = 2;
  Json pendingPath = binding("x1", "builtin.nettrell", "pending");
  // Differs from the device's revision 2 and the helper's 3, so a mix-up between the path's and
  // the device's revision would show.
  pendingPath["revision"] = 7;
  waiting.paths = {binding("x0", "lan.home", "authorized"), pendingPath};
  // Its single path is already authorized. The device must still be listed as pending, just with
  // no paths, because paths are filtered and devices are not.
  api::PendingPeer settled;
  settled.id = "n2";
  settled.name = "Old phone";
  settled.paths = {binding("y0", "lan.home", "authorized")};
  in.status.pending = {waiting, settled};

  api::Candidate introduced;
  introduced.id = "c1";
  introduced.name = "Desk PC";
  introduced.backend_id = "builtin.nettrell";
  introduced.introduced_by = {"Phone", "Tablet"};
  api::Candidate ignored;
  ignored.id = "c2";
  ignored.ignored = true;
  api::Candidate single;
  single.id = "c3";
  single.name = "Server";
  single.introduced_by = {"Phone"};
  in.candidates = {introduced, ignored, single};
  in.tags = {"work", "todo"};
  api::Action act;
  act.key = "ocr.read";
  in.actions = {act};

  // The default `before` stands for a window that has not taken a snapshot yet: no rows, no drafts
  // and no selection.
  snapshotProjection out = projectSnapshot(std::move(in), {}, {now, "zh-CN"});

  // The "local" row plus two of the three peers; the external one is missing.
  ASSERT_EQ(out.devices.size(), 3u);
  const device& self = out.devices[0];
  EXPECT_EQ(self.id, "local");
  EXPECT_EQ(self.name, "Workstation");
  EXPECT_EQ(self.deviceID, "self-id");
  EXPECT_EQ(self.icon, "desktop");
  EXPECT_EQ(self.deviceInfo, (deviceInfo{"computer", "linux"}));
  EXPECT_TRUE(self.online);
  EXPECT_EQ(out.devices[1].id, "p1");
  ASSERT_EQ(out.devices[1].bindings.size(), 1u);
  EXPECT_EQ(out.devices[1].bindings[0].id, "b1");
  EXPECT_EQ(out.devices[2].id, "p2");
  EXPECT_TRUE(out.devices[2].bindings.empty());

  // The external peer is a channel, never a device row, yet it is mirrored.
  ASSERT_EQ(out.channels.size(), 1u);
  const externalChannel& ch = out.channels[0];
  EXPECT_EQ(ch.id, "ch1");
  EXPECT_EQ(ch.name, "Shared drive");
  EXPECT_EQ(ch.backendID, "drive.store");
  EXPECT_TRUE(ch.enabled);
  EXPECT_TRUE(ch.autoApply);
  EXPECT_TRUE(ch.remoteRevocation);
  EXPECT_EQ(ch.revision, 4);
  EXPECT_EQ(ch.lastSeen, "2 分钟前");
  EXPECT_EQ(ch.lastError, "quota");
  EXPECT_EQ(out.peers.size(), 3u);
  EXPECT_TRUE(out.peers.contains("ch1"));

  ASSERT_EQ(out.pendingDevices.size(), 2u);
  const pendingDevice& n1 = out.pendingDevices[0];
  EXPECT_EQ(n1.id, "n1");
  EXPECT_EQ(n1.name, "New laptop");
  EXPECT_EQ(n1.via, "code");
  EXPECT_TRUE(n1.byCode);
  EXPECT_EQ(n1.fingerprint, "fp-n1");
  EXPECT_EQ(n1.revision, 2);
  EXPECT_EQ(n1.icon, "desktop");
  ASSERT_EQ(n1.paths.size(), 1u);  // only the path still pending
  EXPECT_EQ(n1.paths[0].id, "x1");
  EXPECT_EQ(n1.paths[0].instanceID, "builtin.nettrell");
  EXPECT_EQ(n1.paths[0].state, "pending");
  EXPECT_EQ(n1.paths[0].revision, 7);
  EXPECT_EQ(out.pendingDevices[1].id, "n2");
  EXPECT_TRUE(out.pendingDevices[1].paths.empty());
  // The raw map keeps both pending devices with their unfiltered records, independent of the
  // display list.
  EXPECT_EQ(out.pending.size(), 2u);

  // Two of three: the ignored candidate is dropped, and the order of the others is unchanged.
  ASSERT_EQ(out.candidates.size(), 2u);
  EXPECT_EQ(out.candidates[0].id, "c1");
  EXPECT_EQ(out.candidates[0].name, "Desk PC");
  EXPECT_EQ(out.candidates[0].introducer, "Phone、Tablet");
  EXPECT_EQ(out.candidates[0].backendID, "builtin.nettrell");
  EXPECT_EQ(out.candidates[0].icon, "desktop");
  EXPECT_EQ(out.candidates[1].id, "c3");
  EXPECT_EQ(out.candidates[1].introducer, "Phone");

  EXPECT_EQ(out.tags, (std::vector<std::string>{"work", "todo"}));
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].key, "ocr.read");
  EXPECT_EQ(out.syncBackends.size(), 1u);
  EXPECT_EQ(out.pairingBackend, "builtin.nettrell");
  EXPECT_EQ(out.config["revision"], "r1");
  EXPECT_EQ(out.theme, "dark");
}

// Checks that a new snapshot updates drafts the user has not touched and leaves edited ones alone.
TEST(ProjectSnapshot, DeviceNameDraftAndRelayDraft) {
  struct Case {
    const char* name;
    const char* oldFirst;
    const char* draft;
    const char* want;
  };
  // The draft follows the service when it is empty or still equals the old first row's name: with
  // "Old" in both it becomes "Workstation". "My desk" matches neither condition, so it counts as
  // an edit and survives.
  const Case cases[] = {
      {"empty draft follows", "Old", "", "Workstation"},
      {"draft showing the old name follows", "Old", "Old", "Workstation"},
      {"an edit is kept", "Old", "My desk", "My desk"},
      {"an edit equal to the new name is kept", "Old", "Workstation", "Workstation"},
      {"first snapshot", "", "", "Workstation"},
  };
  for (const Case& c : cases) {
    snapshotBefore before;
    before.firstDeviceName = c.oldFirst;
    before.deviceName = c.draft;
    EXPECT_EQ(projectSnapshot(baseSnapshot(), before, {}).deviceName, c.want) << c.name;
  }

  snapshotBefore before;
  before.relayURLSynced = "https://relay.example";
  // The configured URL equals the one last followed, so no value is set and the window leaves its
  // relay draft alone, including an edit in progress.
  EXPECT_FALSE(projectSnapshot(baseSnapshot(), before, {}).relayURL.has_value());
  before.relayURLSynced = "https://old.example";
  EXPECT_EQ(projectSnapshot(baseSnapshot(), before, {}).relayURL, "https://relay.example");
  snapshotInput noColour = baseSnapshot();
  // Without a configured colour mode the theme has no value, which leaves the window's present one
  // as it is.
  noColour.config["config"].erase("desktop");
  EXPECT_FALSE(projectSnapshot(std::move(noColour), before, {}).theme.has_value());
}

// A pairing completes when one was started here, the device is listed as a peer and it is no
// longer pending. If the device task belongs to that device, its path on the pairing backend must
// also be authorized.
TEST(ProjectSnapshot, PairingCompletion) {
  struct Case {
    const char* name;
    std::optional<std::string> join;
    bool peerListed;
    bool stillPending;
    const char* taskFor;
    const char* bindingInstance;
    const char* bindingState;
    bool complete;
  };
  // The row "no task for it" completes although its path is pending on another backend, because
  // paths are examined only when the task is for this device. The last two rows do have the task
  // and fail on the state and on the backend respectively.
  const Case cases[] = {
      {"no pairing", std::nullopt, true, false, "", "builtin.nettrell", "authorized", false},
      {"not paired yet", "j1", false, false, "", "builtin.nettrell", "authorized", false},
      {"still pending", "j1", true, true, "", "builtin.nettrell", "authorized", false},
      {"no task for it", "j1", true, false, "", "other", "pending", true},
      {"authorized on the pairing backend", "j1", true, false, "j1", "builtin.nettrell", "authorized", true},
      {"pending on the pairing backend", "j1", true, false, "j1", "builtin.nettrell", "pending", false},
      {"authorized elsewhere", "j1", true, false, "j1", "lan.home", "authorized", false},
  };
  for (const Case& c : cases) {
    snapshotInput in = baseSnapshot();
    if (c.peerListed) in.status.peers.push_back(peer("j1", "Joined", {binding("b", c.bindingInstance, c.bindingState)}));
    if (c.stillPending) {
      api::PendingPeer p;
      p.id = "j1";
      in.status.pending.push_back(p);
    }
    snapshotBefore before;
    before.joinDeviceID = c.join;
    before.deviceTaskForID = c.taskFor;
    // The base snapshot's backend still qualifies, so this choice stays in force while the paths
    // are checked.
    before.pairingBackend = "builtin.nettrell";
    snapshotProjection out = projectSnapshot(std::move(in), before, {});
    EXPECT_EQ(out.pairedDeviceID.has_value(), c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(out.pairedDeviceID, "j1") << c.name;
    }
  }

  // With no backend able to pair, the listed device completes the pairing.
  snapshotInput in = baseSnapshot();
  // A stopped backend cannot pair, so the pairing backend becomes empty and there is no path left
  // to wait for. Otherwise this pairing could not finish, as its one path is pending elsewhere.
  in.syncBackends = {backend("builtin.nettrell", "stopped", true)};
  in.status.peers.push_back(peer("j1", "Joined", {binding("b", "lan.home", "pending")}));
  snapshotBefore before;
  before.joinDeviceID = "j1";
  before.deviceTaskForID = "j1";
  before.pairingBackend = "builtin.nettrell";
  EXPECT_EQ(projectSnapshot(std::move(in), before, {}).pairedDeviceID, "j1");
}

// A selection is valid if it is in the loaded rows or is the retained entry. A lost selection is
// cleared and does not jump to the first row; the first row is chosen only when nothing was
// selected before.
TEST(ProjectSnapshot, SelectionKeptValid) {
  struct Case {
    const char* name;
    const char* selected;
    std::vector<std::string> entries;
    const char* retained;
    std::optional<std::string> select;
    bool drop;
  };
  // A missing `select` means "leave it alone", while an empty string means "select nothing". With
  // "h9" selected and only "h8" retained, the selection is cleared and the detail dropped. With no
  // selection and no rows there is nothing to change, yet the detail is still dropped.
  const Case cases[] = {
      {"kept in the rows", "h2", {"h1", "h2"}, "", std::nullopt, false},
      {"kept as retained", "h9", {"h1", "h2"}, "h9", std::nullopt, false},
      {"first row when none", "", {"h1", "h2"}, "", "h1", false},
      {"gone from the rows", "h9", {"h1", "h2"}, "", "", true},
      {"gone, another retained", "h9", {"h1"}, "h8", "", true},
      {"gone with no rows", "h9", {}, "", "", true},
      {"nothing to select", "", {}, "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    snapshotBefore before;
    before.selected = c.selected;
    before.entryIDs = c.entries;
    before.retainedID = c.retained;
    snapshotProjection out = projectSnapshot(baseSnapshot(), before, {});
    EXPECT_EQ(out.selectEntry, c.select) << c.name;
    EXPECT_EQ(out.dropDetail, c.drop) << c.name;
  }
}

// The shapes go wrong at different depths: no object at all, "config" as text, and an instance
// that is a number. None may throw, since the record is read as loose JSON.
TEST(ProjectSnapshot, LenientConfigurationState) {
  // A configuration record without the expected shape projects as defaults.
  for (Json config : {Json(nullptr), Json::array(), Json{{"config", "text"}},
                      Json{{"config", {{"plugins", {{"instances", {{"builtin.nettrell", 3}}}}}}}}}) {
    snapshotInput in = baseSnapshot();
    in.config = config;
    // With no running backend the built-in channel comes from the fallback, whose restart flag
    // depends on the configuration being read.
    in.syncBackends.clear();
    snapshotProjection out = projectSnapshot(std::move(in), {}, {});
    ASSERT_EQ(out.syncChannels.size(), 1u) << config.dump();
    // An unreadable instance counts like a missing one, so the channel is taken as enabled and, as
    // it is not running, asks for a restart.
    EXPECT_TRUE(out.syncChannels[0].restart) << config.dump();
    EXPECT_EQ(out.syncChannels[0].policy, "文本 · 图片 · 文件") << config.dump();
    EXPECT_FALSE(out.theme.has_value()) << config.dump();
  }
}

}  // namespace
}  // namespace kivo::desktopui
