/*
 * Pins down the values computed from a Config: the list of external plug-ins, the engine's
 * settings and sync policies, plug-in error handling and the key that changes when a restart is
 * needed. Some records come from TOML text passed through Must, others from Default() with fields
 * set by hand. The last two tests cover the shortcut check and the adding of a backend instance,
 * including the exact error texts.
 */
#include "internal/localconfig/derived.h"

#include <gtest/gtest.h>

#include "internal/localconfig/parse.h"
#include "internal/localconfig/validate.h"

namespace kivo::localconfig {
namespace {

// A parse failure fails the test but does not stop it: the caller goes on with an empty Config, so
// later mismatches in the same test may only be follow-ups. The error text is evaluated only when
// the check fails, so r.error() is not touched on success.
Config Must(std::string_view doc) {
  auto r = Parse(doc);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Config{};
}

TEST(Derived, ExternalPluginsAndDormancy) {
  // Built by hand: the duplicate in plugins.order would not pass validation.
  Config c = Default();
  c.plugins.lua = {"l.lua"};
  c.plugins.order = {"builtin.preview", "p.proc", "l.lua", "p.proc"};
  // The built-in entry is dropped, the repeated p.proc appears once, and l.lua comes before p.proc
  // although plugins.order lists them the other way round.
  EXPECT_EQ(ExternalPlugins(c), (std::vector<std::string>{"l.lua", "p.proc"}));
  Instance off;
  off.enabled = false;
  c.plugins.instances.Set("p.proc", off);
  EXPECT_EQ(ExternalPlugins(c), std::vector<std::string>{"l.lua"});
  EXPECT_FALSE(PluginEnabled(c, "p.proc"));
  EXPECT_TRUE(DormantExternalPlugin("p.proc", off));
  // The same disabled instance gives a different answer here, so the plug-in's ID takes part in
  // the decision as well as its enabled switch.
  EXPECT_FALSE(DormantExternalPlugin("nodot", off));
}

TEST(Derived, BackendPolicies) {
  auto s = Settings(Default());
  // ASSERT stops the test here when the count is wrong, so the lookup below runs only with exactly
  // one policy present.
  ASSERT_EQ(s.backend_policies.size(), 1u);
  EXPECT_EQ(s.backend_policies["builtin.nettrell"], (engine::BackendSyncPolicy{true, true, true, 0}));
  EXPECT_TRUE(Settings(Must("[plugins.instances.\"builtin.nettrell\"]\nenabled = false\n")).backend_policies.empty());
  // p.files sets a single sync switch while p.none has an instance table with no sync settings.
  // The first gets a policy in which the unset text and images count as true; the second gets no
  // policy at all.
  Config c = Must("[plugins]\norder = [\"p.files\", \"p.none\"]\n[plugins.instances.\"p.files\".sync]\nfiles = false\n"
                  "[plugins.instances.\"p.none\"]\n");
  s = Settings(c);
  EXPECT_EQ(s.backend_policies["p.files"], (engine::BackendSyncPolicy{true, true, false, 0}));
  EXPECT_FALSE(s.backend_policies.contains("p.none"));
}

TEST(Derived, ProcessorSettings) {
  Config c = Must("[plugins]\non_error = \"continue\"\norder = [\"p.a\", \"p.b\"]\n"
                  "[plugins.instances.\"p.a\"]\non_error = \"block_sync\"\n");
  // An instance's own on_error wins over the global one; p.b has no instance table and takes the
  // global value.
  EXPECT_EQ(ProcessorSettings(c, "p.a").on_error, "block_sync");
  EXPECT_EQ(ProcessorSettings(c, "p.b").on_error, "continue");
  EXPECT_EQ(ProcessorSettings(Default(), "p.b").on_error, "continue");
  Config global = Must("[plugins]\non_error = \"block_sync\"\n");
  EXPECT_EQ(ProcessorSettings(global, "p.x").on_error, "block_sync");
  // A failing guard never lets a copy sync, whatever the file says.
  Config guard = Must("[plugins]\non_error = \"continue\"\n[plugins.instances.\"builtin.security\"]\non_error = \"continue\"\n");
  EXPECT_EQ(ProcessorSettings(guard, "builtin.security").on_error, "block_sync");
  EXPECT_EQ(ProcessorSettings(Default(), "builtin.security").on_error, "block_sync");
}

TEST(Derived, EngineSettingsOfDefaults) {
  Config c = Default();
  c.sync.relay.access_key = "secret";
  auto s = Settings(c);
  EXPECT_EQ(s.storage.max_bytes, 4 * kGiB);
  EXPECT_TRUE(s.history.auto_cleanup);
  EXPECT_EQ(s.history.retention_days, 180);
  EXPECT_EQ(s.history.excluded_tags, std::vector<std::string>{"favorite"});
  EXPECT_EQ(s.limits.max_file_bytes, kGiB);
  EXPECT_EQ(s.limits.max_total_bytes, 4 * kGiB);
  EXPECT_EQ(s.sync.cross_network_file_max_bytes, 100 * kMiB);
  EXPECT_EQ(s.file_cache.max_bytes, 0);
  // Holding an access key in the Config is not enough for the engine settings to report one.
  EXPECT_FALSE(s.sync.relay.has_access_key);
  EXPECT_TRUE(s.Validate());
}

TEST(Derived, ProcessorSettingsKey) {
  const std::string base = "[plugins]\norder = [\"p.x\"]\n";
  // Each key comes from a freshly parsed document. The base text ends inside [plugins], so extra
  // has to open with a table header of its own.
  auto key = [&](const std::string& extra) { return ProcessorSettingsKey(Must(base + extra)); };
  const auto k0 = key("");
  // Changes that need no restart.
  EXPECT_EQ(k0, key("[plugins.instances.\"builtin.classify\"]\nenabled = false\n"));
  EXPECT_EQ(k0, key("[plugins.instances.\"builtin.preview\".preview]\nlink_preview = true\nrequest_timeout_sec = 8\n"));
  EXPECT_EQ(k0, key("[plugins.instances.\"p.x\"]\ncue_allow_local_copy = true\n"));
  // The two lists hold the same tags in opposite order, so the key must not depend on the order of
  // disabled tags.
  EXPECT_EQ(key("[plugins.instances.\"builtin.classify\"]\ndisabled_default_tags = [\"builtin:uuid\", \"builtin:email\"]\n"),
            key("[plugins.instances.\"builtin.classify\"]\ndisabled_default_tags = [\"builtin:email\", \"builtin:uuid\"]\n"));
  // Changes that do.
  EXPECT_NE(k0, key("[[plugins.instances.\"builtin.classify\".rules]]\npattern = \"x\"\ntag = \"t\"\n"));
  EXPECT_NE(k0, key("[plugins.instances.\"p.x\"]\non_error = \"block_sync\"\n"));
  EXPECT_NE(k0, key("[plugins.instances.\"p.x\".config]\nk = 1\n"));
  // Switching off p.x changes the key, whereas switching off builtin.classify above leaves it
  // equal to k0.
  EXPECT_NE(k0, key("[plugins.instances.\"p.x\"]\nenabled = false\n"));
}

TEST(Derived, SmallAccessors) {
  Config c = Must("[desktop.cue]\nallow_local_copy = true\n[plugins]\norder = [\"p.x\"]\n"
                  "[plugins.instances.\"p.x\"]\ncue_allow_local_copy = false\n");
  // The instance's false beats the global true; p.y has no instance and falls back to the global
  // switch.
  EXPECT_FALSE(CueLocalCopyAllowed(c, "p.x"));
  EXPECT_TRUE(CueLocalCopyAllowed(c, "p.y"));
  Desktop d;
  d.quick_panel_shortcut = "Win+V";
  EXPECT_EQ(d.QuickPanelShortcutForPlatform(), "Ctrl+Alt+V");
  d.quick_panel_shortcut = "";
  EXPECT_EQ(d.QuickPanelShortcutForPlatform(), "");
  DesktopCue cue;
  // 2000 to 15000 is accepted with both ends included. Values outside are replaced by 5000, not
  // clamped: 1999 gives 5000, not 2000. The first pair names its type so that the type of the
  // whole list can be deduced.
  for (auto [in, want] : {std::pair{0, 5000}, {1999, 5000}, {15001, 5000}, {2000, 2000}, {15000, 15000}}) {
    cue.duration_ms = in;
    EXPECT_EQ(cue.DurationOrDefault(), want);
  }
  DesktopNotifications n;
  n.enabled = false;
  n.device_pairing = true;
  EXPECT_FALSE(n.DevicePairingEnabled());
  Config a = Default();
  Config b = Default();
  // Each call to Default() must hand out its own list; a tag added to one record may not show up
  // in another.
  a.history.excluded_tags.push_back("x");
  EXPECT_EQ(b.history.excluded_tags, std::vector<std::string>{"favorite"});
}

TEST(Validate, CueShortcuts) {
  for (const char* ok : {"", "Space", "Alt+Space", "ctrl+shift+F12", "Ctrl+Alt+Shift+Meta+K", "Cmd+`", "Ctrl+\\"}) {
    EXPECT_TRUE(ValidCueShortcut(ok)) << ok;
  }
  // Among the refused forms are one modifier under two names, a space inside a part, F13, a
  // missing key after the plus sign and an unknown modifier.
  for (const char* bad : {"Ctrl+Control+K", "Shift+ K", "F13", "Ctrl+", "A+B+C+D+E+F", "Ctrl+Alt+Shift+Meta+Cmd+K", "Hyper+K"}) {
    EXPECT_FALSE(ValidCueShortcut(bad)) << bad;
  }
}

TEST(Validate, AddBackendInstance) {
  Config c = Must("[plugins]\nlua = [\"l.lua\"]\norder = [\"p.impl\"]\n");
  EXPECT_EQ(AddBackendInstance(c, "p.impl", "p.impl").second.error().Text(), "invalid backend instance identity");
  EXPECT_EQ(AddBackendInstance(c, "builtin.x", "p.new").second.error().Text(), "invalid backend instance identity");
  EXPECT_EQ(AddBackendInstance(c, "p.impl", "l.lua").second.error().Text(), "backend instance ID already exists");
  auto [out, st] = AddBackendInstance(c, "p.impl", "p.second");
  EXPECT_TRUE(st) << st.error().Text();
  // The input record keeps its old order; the new instance exists only in the returned copy.
  EXPECT_EQ(c.plugins.order, std::vector<std::string>{"p.impl"});
  EXPECT_EQ(out.plugins.order.back(), "p.second");
  EXPECT_EQ(out.plugins.instances.Find("p.second")->implementation, "p.impl");
}

}  // namespace
}  // namespace kivo::localconfig
