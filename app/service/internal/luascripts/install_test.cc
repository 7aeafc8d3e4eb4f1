/*
 * Tests the installer at two levels. A fake installer that counts its calls checks that
 * InstallWithActivation closes the prepared installation on each way out. The other tests run the
 * real installer against Repo, a loopback HTTP server that plays the plug-in mirror, and a Profile
 * in a temporary directory; they publish a commit, install it through InstallFrom, then look at
 * the record, the version directories and leftover staging directories. Repo changes an
 * environment variable and a global hook, so one Repo at a time can be alive.
 */
#include "app/service/internal/luascripts/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/runtime/clock.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using testing::HttpServer;
using testing::TarBuilder;

// Counters and planned errors live outside the fakes, because the prepared object is already
// destroyed when InstallWithActivation returns and the test reads the counts.
struct Fake {
  int prepared = 0, closed = 0, committed = 0;
  std::optional<Error> prepare_error, commit_error;
};

// Unlike the real class it has no destructor that calls Close, so `closed` counts just the
// explicit calls made by InstallWithActivation.
class FakePrepared final : public PreparedInstall {
 public:
  explicit FakePrepared(Fake& f) : f_(f) {}
  const std::string& id() const override { return id_; }
  const std::string& commit() const override { return commit_; }
  Result<std::string> Commit(const runtime::Context& ctx, const ActivateFn&) override {
    ++f_.committed;
    if (auto e = ctx.Err()) return Fail(*e);
    if (f_.commit_error) return Fail(*f_.commit_error);
    // Differs from id() on purpose of the check: the caller must get what Commit returned, not the
    // prepared id.
    return std::string("clip-tools");
  }
  Status Close() override {
    ++f_.closed;
    return Ok();
  }

 private:
  Fake& f_;
  std::string id_ = "acme.clip", commit_ = testing::Commit('1');
};

class FakeInstaller final : public Installer {
 public:
  explicit FakeInstaller(Fake& f) : f_(f) {}
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context&, const std::string&,
                                                          const std::string&, const std::string&, const std::string&,
                                                          const std::string&, const InstallOptions&) override {
    // The context is not looked at here, so a cancelled one still gets through prepare and fails
    // in Commit, after there is something to close.
    ++f_.prepared;
    if (f_.prepare_error) return Fail(*f_.prepare_error);
    return std::unique_ptr<PreparedInstall>(std::make_unique<FakePrepared>(f_));
  }

 private:
  Fake& f_;
};

// The fake ignores directory and repository, so these values touch neither disk nor network.
Result<std::string> Install(Fake& f, const runtime::Context& ctx) {
  FakeInstaller inst(f);
  return InstallWithActivation(ctx, inst, "/plugins/lua", nullptr, "https://example.com/r", "", "", "", {});
}

// Four ways out are tried: success, a failed prepare, a failed commit and a cancelled context. One
// Close is expected wherever prepare succeeded, and none where it failed.
TEST(InstallWithActivation, StagingIsRemovedOnEveryWayOut) {
  Fake ok;
  EXPECT_EQ(Install(ok, runtime::Context::Background()), "clip-tools");
  EXPECT_EQ(ok.closed, 1);

  Fake bad_prepare;
  bad_prepare.prepare_error = Error::New("invalid plugin repository path");
  auto r = Install(bad_prepare, runtime::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid plugin repository path");
  EXPECT_EQ(bad_prepare.closed, 0);  // nothing was staged

  Fake bad_commit;
  bad_commit.commit_error = Error::New("plugin is installed at a different commit; use --replace");
  EXPECT_FALSE(Install(bad_commit, runtime::Context::Background()));
  EXPECT_EQ(bad_commit.closed, 1);

  Fake cancelled;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  EXPECT_FALSE(Install(cancelled, ctx));
  EXPECT_EQ(cancelled.closed, 1);
}

// A repository on a loopback mirror: each commit is one archive made here.
class Repo {
 public:
  Repo()
      : mirror_([this](const std::string& path) { return Answer(path); }) {
    setenv("KIVO_PLUGIN_MIRROR_URL", (mirror_.Origin() + "/m").c_str(), 1);
    // Direct requests land on the same server, outside the mirror's path:
    // they find nothing, so every answer comes through the mirror.
    SetDirectRewriteForTest([this](const std::string& url) { return mirror_.Origin() + "/direct/" + url.substr(8); });
  }
  // Both settings outlive the object unless undone, and the hook captures `this`, so it must go
  // before the server does.
  ~Repo() {
    unsetenv("KIVO_PLUGIN_MIRROR_URL");
    SetDirectRewriteForTest(nullptr);
  }

  // Publishes `commit` with a plug-in of `version` at `path` (empty: root).
  void Publish(char commit, const std::string& version, const std::string& script = "",
               const std::string& path = "", const std::string& extra_keys = "") {
    auto keys = testing::LuaKeys("acme.clip");
    // The values in `keys` are TOML source text, so strings need their own quotes.
    keys["version"] = "\"" + version + "\"";
    keys["icon"] = "\"icons/app.png\"";
    // The archive holds a single top directory named after the commit, with the plug-in in it or
    // below it. README lies outside what the manifest names, which lets a test show that it is not
    // installed.
    const std::string root = "clip-" + testing::Commit(commit) + "/";
    const std::string dir = root + (path.empty() ? "" : path + "/");
    archives_[testing::Commit(commit)] = TarBuilder()
                                             .Dir(root)
                                             .File(dir + "spec.toml", testing::Toml(keys) + extra_keys)
                                             .File(dir + "main.lua", script.empty() ? testing::LuaScript("acme.clip", version) : script)
                                             .File(dir + "icons/app.png", testing::Png(16, 16))
                                             .File(root + "README", "x")
                                             .Gz();
    // HEAD moves to the newest commit, while archives published earlier can still be fetched.
    refs_["HEAD"] = testing::Commit(commit);
  }
  // Publishes `commit` with a root plug-in of exactly these manifest keys
  // and files beside spec.toml.
  void PublishKeys(char commit, const std::map<std::string, std::string>& keys,
                   const std::map<std::string, std::string>& files, const std::string& tail = "") {
    // Takes the manifest keys as given and adds no icon or script of its own, so a test controls
    // the whole declaration. `tail` is for tables such as [[actions]] that come after the plain
    // keys.
    const std::string root = "clip-" + testing::Commit(commit) + "/";
    TarBuilder tar;
    tar.Dir(root).File(root + "spec.toml", testing::Toml(keys, tail));
    for (const auto& [name, data] : files) tar.File(root + name, data);
    archives_[testing::Commit(commit)] = tar.Gz();
    refs_["HEAD"] = testing::Commit(commit);
  }
  void Ref(const std::string& ref, char commit) { refs_[ref] = testing::Commit(commit); }
  std::vector<std::string> Paths() { return mirror_.Paths(); }

 private:
  // Knows two requests: a ref to its commit, and a commit to its archive. For
  // /m/api.github.com/repos/acme/clip/commits/HEAD the rest after the prefix is HEAD, looked up in
  // `refs_`. The paths are in lower case, so they match only if the installer has turned
  // Acme/clip.git into acme/clip.
  HttpServer::Reply Answer(const std::string& path) {
    const std::string commits = "/m/api.github.com/repos/acme/clip/commits/";
    const std::string archive = "/m/codeload.github.com/acme/clip/tar.gz/";
    if (path.starts_with(commits)) {
      auto it = refs_.find(path.substr(commits.size()));
      if (it != refs_.end()) return {200, "{\"sha\":\"" + it->second + "\"}"};
    }
    if (path.starts_with(archive)) {
      auto it = archives_.find(path.substr(archive.size()));
      if (it != archives_.end()) return {200, it->second};
    }
    return {404, ""};
  }
  // Declared before `mirror_`, so the maps exist before the server can call Answer and are
  // destroyed after it has gone.
  std::map<std::string, std::string> refs_, archives_;
  HttpServer mirror_;
};

// `home` comes first because the other two are built from it. `installed` is spelled out here and
// must agree with the directory InstallationDir derives from `lua`.
struct Profile {
  TestDir home;
  std::string lua = home / "plugins/lua";
  std::string installed = home / "plugins/installed";
  InstallRecord Record() const { return ReadLock(installed).value(); }
};

// Installs on a clock that stands still: the Lua validation's budgets count
// the script's work, and a loaded machine's real clock could pass their
// 200 ms deadlines and refuse a correct plug-in.
Result<std::string> InstallFrom(const Profile& p, const std::string& ref, const InstallOptions& options = {},
                        const ActivateFn& activate = nullptr, const std::string& path = "",
                        std::string* announced = nullptr) {
  // Static, so the clock outlives the contexts made from it.
  static runtime::FakeClock standing;
  const auto ctx = runtime::Context::BackgroundWithClock(standing);
  // The URL has a capital letter and the suffix .git, so each install also passes through the step
  // that brings it to its canonical form.
  return InstallWithActivation(ctx, p.lua, activate, "https://github.com/Acme/clip.git", ref, path, "", options,
                               [&](const PreparedInstall& prepared) {
                                 if (announced) *announced = prepared.commit();
                               });
}

std::vector<std::string> Stages(const std::string& dir) {
  std::vector<std::string> out;
  // A missing directory means no staging directories; directory_iterator would throw on it.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".stage-")) out.push_back(e.path().string());
  }
  return out;
}

// Follows one plug-in from download to scan: announcement, record, files and their modes, icon,
// then a repeated install and a damaged copy.
TEST(Installer, InstallsALuaPluginWithItsRecordAndLayout) {
  Repo repo;
  repo.Publish('1', "1.0.0");
  Profile p;
  std::string announced;
  auto id = InstallFrom(p, "", {}, nullptr, "", &announced);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "acme.clip");
  EXPECT_EQ(announced, testing::Commit('1'));  // shown before it is recorded
  const auto record = p.Record();
  const InstalledPlugin& pin = record.at("acme.clip");
  EXPECT_EQ(pin.repository, "https://github.com/acme/clip");
  EXPECT_EQ(pin.commit, testing::Commit('1'));
  EXPECT_EQ(pin.source, "lua");
  EXPECT_EQ(pin.version, "1.0.0");
  EXPECT_FALSE(pin.previous);
  const std::string dir = p.installed + "/acme.clip/" + testing::Commit('1');
  // Relative paths of regular files are collected from the whole tree, so an extra file fails the
  // test as a missing one does. README is absent, and the icon appears under its staged name
  // instead of icons/app.png.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), dir).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"spec.toml", "main.lua", ".kivo-display-icon.png"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/main.lua").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Stages(p.installed).empty());
  // Reads the installation back through Scan, as proof that the record and the layout fit together
  // and the icon survived unchanged.
  auto scan = Scan(p.lua);
  ASSERT_TRUE(scan.scripts.contains("acme.clip")) << (scan.errors.empty() ? "" : scan.errors.begin()->second.Text());
  EXPECT_EQ(DisplayIcon(scan.scripts.at("acme.clip").dir, scan.scripts.at("acme.clip").manifest, true).png,
            testing::Png(16, 16));

  // The same commit again writes nothing.
  const std::string before = ReadFile(p.installed + "/installed.lock");
  // Prepare finds the commit recorded and Commit returns before writing, so the lock file must
  // stay the same byte for byte.
  ASSERT_TRUE(InstallFrom(p, ""));
  EXPECT_EQ(ReadFile(p.installed + "/installed.lock"), before);
  // A damaged installed copy fails with the verifier's message.
  fsutil::testing::WriteFile(dir + "/main.lua", "function process() end -- changed\n");
  // The recorded commit still matches here, so the failure shows that the files are verified even
  // when there is nothing to install.
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "installed Lua source digest mismatch");
}

// A clock that moves on by a second at every read.
class RacingClock final : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override {
    // The first read gives one hour and one second, the next one hour and two seconds. Two reads
    // are thus a full second apart, well past a 200 ms deadline. `now_` is mutable because Now is
    // const.
    now_ += std::chrono::seconds(1);
    return now_;
  }
  // No timer ever fires, so time limits can pass only through reads of Now.
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable runtime::TimePoint now_{std::chrono::hours(1)};
};

// The Lua validation's limits are measured on the install's own clock: on a
// clock that passes the script's time limits at every read the same
// plug-in that installs on a standing clock is refused.
TEST(Installer, LuaValidationRunsOnTheInstallsClock) {
  Repo repo;
  repo.Publish('1', "1.0.0");
  Profile p;
  RacingClock racing;
  auto r = InstallWithActivation(runtime::Context::BackgroundWithClock(racing), p.lua, nullptr,
                                 "https://github.com/Acme/clip.git", "", "", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plugin failed Lua validation");
  EXPECT_TRUE(Stages(p.installed).empty());
  // Same repository and profile, with just the clock changed, so the refusal above came from the
  // clock and not from the plug-in.
  auto id = InstallFrom(p, "");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "acme.clip");
}

// Walks one plug-in through three commits. Publishing moves HEAD, so the same empty ref gives a
// new commit each time.
TEST(Installer, ReplaceRollbackAndPrune) {
  Repo repo;
  Profile p;
  repo.Publish('1', "1.0.0");
  ASSERT_TRUE(InstallFrom(p, ""));
  repo.Publish('2', "2.0.0");
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin is installed at a different commit; use --replace");
  ASSERT_TRUE(InstallFrom(p, "", {.replace = true}));
  auto r = p.Record();
  EXPECT_EQ(r.at("acme.clip").commit, testing::Commit('2'));
  ASSERT_TRUE(r.at("acme.clip").previous);
  EXPECT_EQ(r.at("acme.clip").previous->commit, testing::Commit('1'));
  repo.Publish('3', "3.0.0");
  ASSERT_TRUE(InstallFrom(p, "", {.replace = true}));
  r = p.Record();
  EXPECT_EQ(r.at("acme.clip").previous->commit, testing::Commit('2'));  // one previous only
  EXPECT_FALSE(r.at("acme.clip").previous->previous);

  // Rollback swaps the current and the previous version: 3 with previous 2 becomes 2 with previous
  // 3, and a second rollback gives back the record saved in `r`.
  ASSERT_TRUE(Rollback(p.lua, "acme.clip"));
  EXPECT_EQ(p.Record().at("acme.clip").commit, testing::Commit('2'));
  ASSERT_TRUE(Rollback(p.lua, "acme.clip"));
  EXPECT_EQ(p.Record(), r);

  // Version 1 is named by nothing; a running copy of it keeps it once.
  const std::string v1 = p.installed + "/acme.clip/" + testing::Commit('1');
  // Prune looks at the manifest id and the commit of a running script, so these two fields are
  // enough.
  Script running;
  running.manifest.id = "acme.clip";
  running.commit = testing::Commit('1');
  ASSERT_TRUE(Prune(p.lua, {{"acme.clip", running}}));
  EXPECT_TRUE(std::filesystem::exists(v1));
  // A name that is not a commit, to show that Prune leaves unknown entries in an id directory
  // alone.
  fsutil::testing::WriteFile(p.installed + "/acme.clip/notes", "kept");
  ASSERT_TRUE(Prune(p.lua, {}));
  EXPECT_FALSE(std::filesystem::exists(v1));
  // Versions 2 and 3 stay because the record names them, one as current and one as previous.
  EXPECT_TRUE(std::filesystem::exists(p.installed + "/acme.clip/" + testing::Commit('2')));
  EXPECT_TRUE(std::filesystem::exists(p.installed + "/acme.clip/" + testing::Commit('3')));
  EXPECT_TRUE(std::filesystem::exists(p.installed + "/acme.clip/notes"));
}

// A staging directory left by an install that died is removed at the next
// prune; a fresh one may belong to an install running now and stays.
TEST(Installer, PruneRemovesStaleStagingDirectories) {
  Profile p;
  // The inner directory makes sure that a staging directory with contents is removed too.
  std::filesystem::create_directories(p.installed + "/.stage-old/source");
  std::filesystem::create_directories(p.installed + "/.stage-new");
  const auto now = std::chrono::system_clock::now();
  struct utimbuf old_time {};
  // Two hours against the default limit of one. The time is set after the directories are made,
  // since creating `source` would renew it, and the same `now` goes to Prune.
  old_time.actime = old_time.modtime = std::chrono::system_clock::to_time_t(now - std::chrono::hours(2));
  ASSERT_EQ(::utime((p.installed + "/.stage-old").c_str(), &old_time), 0);
  ASSERT_TRUE(Prune(p.lua, {}, now));
  EXPECT_FALSE(std::filesystem::exists(p.installed + "/.stage-old"));
  EXPECT_TRUE(std::filesystem::exists(p.installed + "/.stage-new"));
  EXPECT_TRUE(Prune(p.home / "elsewhere/lua", {}));  // no installation directory: nothing to do
}

// Tries three callbacks on a replacement: one that does not select, one that selects and then
// fails, and one that works. The first install needs no callback, as activation runs only when an
// earlier record exists.
TEST(Installer, ActivationMustSelect) {
  Repo repo;
  Profile p;
  repo.Publish('1', "1.0.0");
  ASSERT_TRUE(InstallFrom(p, ""));
  const auto before = p.Record();
  repo.Publish('2', "2.0.0");
  auto lazy = InstallFrom(p, "", {.replace = true}, [](const SelectFn&, const Script&) { return Status(); });
  EXPECT_EQ(lazy.error().Text(), "plugin activation did not select the installation");
  EXPECT_EQ(p.Record(), before);
  std::string seen;
  auto failing = InstallFrom(p, "", {.replace = true}, [&](const SelectFn& select, const Script& next) -> Status {
    // Proves that the callback is given the new version, read from its final directory before the
    // record names it.
    seen = next.manifest.version;
    // By the time the callback fails, the lock file already names commit 2, so the equal record
    // below shows that it was written back.
    if (auto st = select(); !st) return st;
    return Fail(Error::New("the new instances did not start"));
  });
  EXPECT_EQ(failing.error().Text(), "the new instances did not start");
  EXPECT_EQ(seen, "2.0.0");
  EXPECT_EQ(p.Record(), before);  // put back
  // The earlier attempts left the directory of commit 2 in place, so this run also covers reuse of
  // an existing version directory with matching contents.
  auto good = InstallFrom(p, "", {.replace = true}, [](const SelectFn& select, const Script&) { return select(); });
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(p.Record().at("acme.clip").commit, testing::Commit('2'));
}

TEST(Installer, Refusals) {
  Repo repo;
  Profile p;
  // A script that loads but returns no plug-in, for the Lua validation failure below.
  repo.Publish('1', "1.0.0", "function nothing() end\n");
  // The paths are judged before the ref is resolved, so the unusable script at HEAD does not
  // decide the message.
  for (const char* bad : {"../x", "x/", "/abs"}) {
    EXPECT_EQ(InstallFrom(p, "", {}, nullptr, bad).error().Text(), "invalid plugin repository path") << bad;
  }
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin failed Lua validation");
  EXPECT_TRUE(Stages(p.installed).empty());  // the failed staging is gone
  repo.Publish('2', "1.0.0", "", "", "summary = \"\\u0007\"\n");
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "invalid plugin display text");  // a bell in the summary
  repo.Publish('3', "1.0.0");
  // A hand-placed plug-in in the Lua directory holds the id, which an install must not take over.
  testing::WritePlugin(p.lua + "/mine", testing::Toml(testing::LuaKeys("acme.clip")));
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin ID already exists in the local Lua directory");
  std::filesystem::remove_all(p.lua + "/mine");
  // No such ref was published, so the mirror and the direct request both answer 404.
  EXPECT_EQ(InstallFrom(p, "nope").error().Text(), "could not resolve GitHub ref: GitHub asset not found");
  EXPECT_EQ(InstallWithActivation(runtime::Context::Background(), p.lua, nullptr, "https://example.com/r", "", "", "",
                                  {})
                .error()
                .Text(),
            "expected a public GitHub repository URL");
  // Replaces the address set by Repo. Plain http is accepted for the loopback server in the other
  // tests but not for this host; the destructor of Repo removes the variable.
  setenv("KIVO_PLUGIN_MIRROR_URL", "http://mirror.example", 1);
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin mirror URL must use https");
  EXPECT_TRUE(Stages(p.installed).empty());
}

// A plug-in whose declaration the engine would refuse when it loads is not
// installed: enabling it would otherwise keep the service from starting.
// The refusal names the rule, as the engine would.
TEST(Installer, RefusesDeclarationsTheEngineWouldRefuse) {
  Repo repo;
  Profile p;
  // Builds a script with one action whose first fields are valid; `action` supplies the rest, so a
  // case decides just the part under test.
  auto lua = [](const std::string& action) {
    return "return {id = 'acme.clip', version = '1.0.0', api_version = 1, capabilities = {'action'},\n"
           "  actions = {{id = 'go', title = 'Go', accepts = {'text'}, " +
           action + "}},\n  run_action = function(ctx) ctx:set_text('x') end}\n";
  };
  // The manifest must list the same capability as the script, or the refusal could come from that
  // difference instead of the action.
  auto keys = testing::LuaKeys("acme.clip");
  keys["capabilities"] = "[\"action\"]";
  // The three cases are an empty placement list, an icon name the engine does not accept, and post
  // actions left out. The expected text begins with the plug-in id, as Refused passes the engine's
  // message on.
  struct Case {
    std::string action, want;
  } cases[] = {
      {"placements = {}, post_actions = {'copy'}", "plugin \"acme.clip\": invalid action placements"},
      {"icon = 'sparkles', placements = {'quick_panel'}, post_actions = {'copy'}",
       "plugin \"acme.clip\": invalid action icon"},
      {"placements = {'quick_panel'}", "plugin \"acme.clip\": invalid action post actions"},
  };
  // Counts up so that each declaration gets a commit and an archive of its own: 1 to 3 for the
  // cases, 4 for the event and 5 for the process plug-in.
  char commit = '1';
  for (const auto& c : cases) {
    repo.PublishKeys(commit++, keys, {{"main.lua", lua(c.action)}});
    auto r = InstallFrom(p, "");
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().Text(), c.want) << c.action;
    EXPECT_TRUE(Stages(p.installed).empty());
  }
  // Here the script is a good one and the fault lies in the manifest, whose events are handed to
  // the engine's check beside the adapter.
  auto events = testing::LuaKeys("acme.clip");
  events["events"] = "[\"clipboard.bogus\"]";
  repo.PublishKeys(commit++, events, {{"main.lua", testing::LuaScript("acme.clip", "1.0.0")}});
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin \"acme.clip\": unknown event");
  // None of the refused installs reached Commit, so no record was written.
  EXPECT_FALSE(std::filesystem::exists(p.installed + "/installed.lock"));

  // A process plug-in's manifest declares its actions: refused before any
  // release asset is asked for.
  std::map<std::string, std::string> go{{"manifest_version", "1"},   {"id", "\"acme.clip\""},
                                        {"version", "\"1.0.0\""},    {"api_version", "1"},
                                        {"kind", "\"go\""},          {"module", "\"example.com/clip\""},
                                        {"package", "\".\""},         {"capabilities", "[\"action\"]"}};
  // The artifact entry is well formed, with 64 hex digits as its digest, so that the unknown
  // placement is what gets refused.
  const std::string artifact = "[[artifacts]]\ngoos = \"linux\"\ngoarch = \"amd64\"\nrelease = \"v1\"\n"
                               "asset = \"clip.tar.gz\"\nexecutable = \"clip\"\nsha256 = \"" +
                               std::string(64, 'a') + "\"\n";
  const std::string action = "[[actions]]\nid = \"go\"\ntitle = \"Go\"\naccepts = [\"text\"]\n"
                             "placements = [\"nowhere\"]\npost_actions = [\"copy\"]\n";
  repo.PublishKeys(commit++, go, {}, artifact + action);
  EXPECT_EQ(InstallFrom(p, "").error().Text(), "plugin \"acme.clip\": invalid action placement");
  // Direct and mirrored requests land on the same server, so its list of paths would show a
  // release download by either way.
  for (const auto& path : repo.Paths()) EXPECT_EQ(path.find("/releases/"), std::string::npos) << path;
  EXPECT_TRUE(Stages(p.installed).empty());
}

}  // namespace
}  // namespace kivo::luascripts
