/*
 * Drives PluginBackend and PluginSyncHost between two doubles: a scripted plug-in on one side and
 * a recording dispatch host on the other. A test sets what the plug-in does during Submit, submits
 * a small made-up view, then compares what the plug-in was handed with the registrations and
 * reports that came through to the host. The channel list and the version-change flag are shared
 * with the backend under test, so a test can alter them between submissions without building a new
 * one. Register's limits are checked on a host made directly, with no plug-in involved.
 */
#include "engine/devices/plugin_backend.h"

#include <gtest/gtest.h>

#include "engine/road/backend_host_testutil_test.h"
#include "internal/base/mutex.h"

namespace kivo::engine::devices {
namespace {

runtime::Context Bg() { return runtime::Context::Background(); }

// Dispatch's host: what reached it.
using RecordingHost = road::testing::RecordingBackendHost;

// The key lists registered, in order.
std::vector<std::vector<road::TargetKey>> Registered(const RecordingHost& host) {
  std::vector<std::vector<road::TargetKey>> out;
  for (const auto& c : host.Calls(RecordingHost::Kind::kRegister)) out.push_back(c.keys);
  return out;
}
// Each state reported (a receipt's too): "<kind>/<id>=<state>[:<message>]",
// with " (ours)" for a target the device owns.
std::vector<std::string> Reports(const RecordingHost& host) {
  std::vector<std::string> out;
  for (const auto& c : host.Calls()) {
    // Registrations are left out, so the result holds only progress, in call order.
    if (c.kind != RecordingHost::Kind::kReport && c.kind != RecordingHost::Kind::kReceipt) continue;
    out.push_back(c.key.kind + "/" + c.key.id + "=" + c.state + (c.err ? ":" + c.err->message() : "") +
                  (c.key.provider_owned ? "" : " (ours)"));
  }
  return out;
}

// A sync-backend plug-in that runs `on_submit` with what it was handed.
class FakeSync final : public plugin::SyncBackend {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  // Left empty because PluginBackend reads the spec from its Config, where Make sets
  // external_channels.
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  Result<bool> Submit(const plugin::Context& ctx, const plugin::SyncView& view,
                      std::shared_ptr<plugin::SyncHost> host) override {
    ++calls;
    // Keeps a copy, so a test can inspect the view and call a part's opener after Submit has
    // returned.
    seen = view;
    // Without a script the submission counts as queued, though no target is registered.
    return on_submit ? on_submit(ctx, *host) : Result<bool>(true);
  }
  int calls = 0;
  plugin::SyncView seen;
  std::function<Result<bool>(const plugin::Context&, plugin::SyncHost&)> on_submit;
};

// Takes pairs of part kind and mime type. Each part goes into both the content and the view:
// Submit builds the plug-in's parts from the view and hands the content to the opener.
road::BackendView ViewOf(std::vector<std::pair<std::string, std::string>> parts) {
  auto c = std::make_shared<road::ContentObj>();
  road::BackendView v;
  for (auto& [kind, mime] : parts) {
    road::PartRec p;
    p.desc.kind = kind;
    p.desc.mime = mime;
    p.desc.size = 3;
    c->parts.push_back(p);
    v.parts.push_back(p);
  }
  v.c = c;
  v.id = "clip-1";
  v.ts_ms = 42;
  return v;
}

// Must outlive the backends it makes, since their channel callback points back to it.
struct Backend {
  std::shared_ptr<FakeSync> plugin = std::make_shared<FakeSync>();
  std::vector<std::string> channels;
  // Shared with the backend's Config, so storing true here turns Preparing() on for a backend
  // already made.
  std::shared_ptr<std::atomic<bool>> changing = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PluginBackend> Make(bool external, std::string kind = "object_store") {
    PluginBackend::Config c;
    c.id = "ext.b";
    c.kind = std::move(kind);
    c.plugin = plugin;
    c.spec.external_channels = external;
    c.changing = changing;
    c.enabled_channels = [this] { return channels; };
    // The Config's open function stays unset, so opening any part fails.
    return std::make_unique<PluginBackend>(std::move(c));
  }
};

TEST(PluginBackend, SubmitBuildsTheViewAndChoosesTheTargetKind) {
  Backend b;
  auto host = std::make_shared<RecordingHost>();
  // Runs inside Submit, so its registration and reports have reached the host by the time Submit
  // returns.
  b.plugin->on_submit = [](const plugin::Context&, plugin::SyncHost& h) -> Result<bool> {
    if (auto s = h.Register({"repo-1"}); !s) return Fail(s.error());
    h.Report("repo-1", "sending", std::nullopt);
    h.Report("repo-1", "sent", std::nullopt);
    // Two things in one call: the host forwards a report for a target that was not registered, and
    // turns the unknown state into "queued".
    h.Report("never-registered", "bogus", std::nullopt);
    return true;
  };
  auto store = b.Make(false);
  auto queued = store->Submit(Bg(), host, ViewOf({{"representation", "text/plain"}, {"file", "image/png"}}));
  ASSERT_TRUE(queued) << queued.error().Text();
  EXPECT_TRUE(*queued);
  EXPECT_EQ(b.plugin->seen.id, "clip-1");
  EXPECT_EQ(b.plugin->seen.timestamp_ms, 42);
  ASSERT_EQ(b.plugin->seen.parts.size(), 2u);
  EXPECT_FALSE(b.plugin->seen.parts[0].file);
  EXPECT_TRUE(b.plugin->seen.parts[1].file);
  // Targets are filled in only for an external-channel backend.
  EXPECT_TRUE(b.plugin->seen.targets.empty());
  // Without an opener the part cannot be read, and says so.
  auto r = b.plugin->seen.parts[0].open(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "unavailable");
  ASSERT_EQ(Registered(*host).size(), 1u);
  // The kind "object_store" becomes "repository", and the final true marks the target as owned by
  // the provider.
  EXPECT_EQ(Registered(*host)[0][0], (road::TargetKey{"ext.b", "repository", "repo-1", true}));
  EXPECT_EQ(Reports(*host), (std::vector<std::string>{"repository/repo-1=sending", "repository/repo-1=sent",
                                                     "repository/never-registered=queued"}));

  // Another transport kind sends to devices.
  auto host2 = std::make_shared<RecordingHost>();
  // The script set above is still in place, so the same "repo-1" is registered, this time under a
  // different target kind.
  ASSERT_TRUE(b.Make(false, "custom")->Submit(Bg(), host2, ViewOf({{"representation", "text/plain"}})));
  ASSERT_EQ(Registered(*host2).size(), 1u);
  EXPECT_EQ(Registered(*host2)[0][0].kind, "device");
}

TEST(PluginBackend, ChannelsExplicitDevicesAndChangingVersions) {
  Backend b;
  auto host = std::make_shared<RecordingHost>();
  // Made while the channel list is empty; the callback reads the list at each call, so the
  // channels added further down count without a new backend.
  auto channels = b.Make(true);
  // No enabled channel: the plug-in is not called at all.
  auto none = channels->Submit(Bg(), host, ViewOf({{"representation", "text/plain"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(b.plugin->calls, 0);

  b.channels = {"c1", "c2"};
  b.plugin->on_submit = [](const plugin::Context&, plugin::SyncHost& h) -> Result<bool> {
    // "c1" is enabled, but "elsewhere" spoils the whole list. That is why just one registration,
    // the one for "c2", is expected below.
    EXPECT_EQ(h.Register({"c1", "elsewhere"}).error().message(), "target is not an enabled channel of this backend");
    if (auto s = h.Register({"c2"}); !s) return Fail(s.error());
    h.Report("c2", "failed", NewErr(kUnavailable, "provider down"));
    return true;
  };
  ASSERT_TRUE(channels->Submit(Bg(), host, ViewOf({{"representation", "text/plain"}})));
  EXPECT_EQ(b.plugin->seen.targets, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(Registered(*host).size(), 1u);
  // For a "group" target the last field is false, which Reports shows as " (ours)".
  EXPECT_EQ(Registered(*host)[0][0], (road::TargetKey{"ext.b", "group", "c2", false}));
  EXPECT_EQ(Reports(*host), std::vector<std::string>{"group/c2=failed:provider down (ours)"});

  // A send to chosen devices never reaches the plug-in.
  auto chosen = ViewOf({{"representation", "text/plain"}});
  chosen.devices = std::vector<std::string>{"d1"};
  // The script would accept this submission, so the unchanged call count is what proves the
  // plug-in was not reached.
  const int before = b.plugin->calls;
  auto r = channels->Submit(Bg(), host, chosen);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(b.plugin->calls, before);

  // The flag is checked before anything else in Submit, so the result is an error rather than the
  // false of an unqueued send.
  b.changing->store(true);
  auto changing = channels->Submit(Bg(), host, ViewOf({{"representation", "text/plain"}}));
  ASSERT_FALSE(changing);
  EXPECT_EQ(changing.error().message(), "the backend is changing versions");
}

TEST(PluginBackend, RegisterLimitsAndPluginFailures) {
  Backend b;
  auto host = std::make_shared<RecordingHost>();
  // With no channel callback, only the count and ID length rules apply.
  PluginSyncHost h("ext.b", "repository", host, nullptr);
  // IDs run from "t0" to "t1024"; the accepted list takes the first 1024 of them, so the two lists
  // differ by just one target.
  std::vector<std::string> max(1024), over(1025);
  for (size_t i = 0; i < over.size(); ++i) over[i] = "t" + std::to_string(i);
  std::copy_n(over.begin(), max.size(), max.begin());
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1024 targets", max, ""},
      {"1025 targets", over, "a backend registers between 1 and 1024 targets"},
      {"no target", {}, "a backend registers between 1 and 1024 targets"},
      {"empty id", {"a", ""}, "invalid target ID"},
      {"129 bytes", {std::string(129, 'x')}, "invalid target ID"},
      {"128 bytes", {std::string(128, 'x')}, ""},
  };
  // Counts the accepted cases, here the 1024-target list and the 128-byte ID, to compare with what
  // the host recorded.
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = h.Register(c.targets);
    if (c.error.empty()) {
      EXPECT_TRUE(s);
      ++accepted;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code(), "invalid_argument");
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(Registered(*host).size(), accepted);  // refused lists never reach dispatch
  // From here on dispatch's host itself refuses. The list below is valid, so the error can come
  // only from there and must pass through Register unchanged.
  host->ScriptRegister([](const std::vector<road::TargetKey>&) {
    return Fail(NewErr(kResourceExhausted, "too many operations in progress"));
  });
  auto refused = h.Register({"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "resource_exhausted");

  // A failing plug-in: "unavailable", or the context's own end.
  b.plugin->on_submit = [](const plugin::Context&, plugin::SyncHost&) -> Result<bool> {
    return Fail(Error::New("disk on fire"));
  };
  auto store = b.Make(false);
  auto failed = store->Submit(Bg(), host, ViewOf({{"representation", "text/plain"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the sync backend failed");
  // The plug-in is still called and fails with the same "disk on fire"; because the context has
  // ended, its "cancelled" replaces the generic failure.
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  auto cancelled = store->Submit(ctx, host, ViewOf({{"representation", "text/plain"}}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");
}

TEST(PluginBackend, ContentKinds) {
  // Goes through ViewOf, so each case is written as pairs of part kind and mime type.
  auto kind = [](std::vector<std::pair<std::string, std::string>> p) { return ContentKindOf(ViewOf(p).parts); };
  EXPECT_EQ(kind({}), "unknown");
  EXPECT_EQ(kind({{"representation", "text/plain"}, {"representation", "text/html"}}), "text");
  EXPECT_EQ(kind({{"representation", "text/plain"}, {"representation", "image/png"}}), "mixed");
  // Both parts come out as "files" for different reasons, the first by its mime type and the
  // second by its kind, so the result is not "mixed".
  EXPECT_EQ(kind({{"representation", "application/vnd.kivo.directory+json"}, {"file", "text/plain"}}), "files");
  EXPECT_EQ(kind({{"representation", "image/png"}}), "image");
}

}  // namespace
}  // namespace kivo::engine::devices
