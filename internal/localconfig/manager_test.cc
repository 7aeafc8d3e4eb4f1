#include "internal/localconfig/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/template.h"
#include "internal/localconfig/write_lock.h"

namespace kivo::localconfig {
namespace {

using fsutil::testing::ModeOf;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

std::unique_ptr<Manager> MustOpen(const std::string& path, ManagerOptions o = {}) {
  auto m = Manager::Open(path, std::move(o));
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::move(*m) : nullptr;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Manager, OpenWritesTemplate) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  auto m = MustOpen(path);
  EXPECT_EQ(ReadFile(path), TemplateText());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(m->Current(), Default());
  auto st = m->State();
  EXPECT_EQ(st.revision.size(), 64u);
  EXPECT_EQ(st.scope, "default_directory_only");
  EXPECT_TRUE(st.restart_required.empty());
  // An existing file, even an empty one, is never replaced by the template.
  WriteFile(dir / "other.toml", "");
  ASSERT_TRUE(WriteTemplate(dir / "other.toml"));
  EXPECT_EQ(ReadFile(dir / "other.toml"), "");
}

TEST(Manager, OpenRefusesInvalidFile) {
  TestDir dir;
  WriteFile(dir / "config.toml", "[desktop]\ncolor_mode = \"pink\"\n");
  auto m = Manager::Open(dir / "config.toml");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "desktop.color_mode: must be system, light or dark");
}

TEST(Manager, ReplaceSavesAndStaleRevisionConflicts) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  const std::string rev = a->State().revision;
  auto saved = a->Replace(rev, "device_name = \"one\"\n");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->config.device_name, "one");
  EXPECT_EQ(ReadFile(path), "device_name = \"one\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / ".config-write.lock"), 0600u);
  // b's revision string matches its own state, but the file changed under it.
  auto stale = b->Replace(b->State().revision, "device_name = \"two\"\n");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrConfigChanged));
  EXPECT_EQ(stale.error().Text(), "configuration changed; read it again");
  EXPECT_FALSE(a->Replace(rev, "device_name = \"x\"\n"));  // old revision
  ASSERT_TRUE(b->Reload());
  ASSERT_TRUE(b->Replace(b->State().revision, "device_name = \"two\"\n"));
  EXPECT_EQ(ReadFile(path), "device_name = \"two\"\n");
  // Invalid text: refused before anything is locked or written.
  auto bad = b->Replace(b->State().revision, "[desktop]\nmode = \"x\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "desktop.mode: must be \"normal\" or \"lightweight\"");
  EXPECT_EQ(ReadFile(path), "device_name = \"two\"\n");
}

TEST(Manager, TwoWritersRaceOneWins) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  for (int round = 0; round < 20; ++round) {
    auto a = MustOpen(path);
    auto b = MustOpen(path);
    const std::string ra = a->State().revision;
    const std::string rb = b->State().revision;
    std::atomic<int> wins{0};
    std::atomic<int> conflicts{0};
    auto run = [&](Manager* m, const std::string& rev, const std::string& name) {
      auto r = m->Replace(rev, "device_name = \"" + name + "\"\n");
      if (r) {
        ++wins;
      } else if (r.error().Is(kErrConfigChanged)) {
        ++conflicts;
      }
    };
    std::thread ta(run, a.get(), ra, fmt::format("a{}", round));
    std::thread tb(run, b.get(), rb, fmt::format("b{}", round));
    ta.join();
    tb.join();
    ASSERT_EQ(wins.load(), 1);
    ASSERT_EQ(conflicts.load(), 1);
    auto parsed = Parse(ReadFile(path));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->device_name == fmt::format("a{}", round) || parsed->device_name == fmt::format("b{}", round));
  }
}

// Simulates a crash after the temporary file is written and flushed but
// before it is renamed over the configuration.
class CrashBeforeRename : public fsutil::Fs {
 public:
  int Rename(const std::string&, const std::string&) override { return EIO; }
};

class FullDisk : public fsutil::Fs {
 public:
  int Write(int, const void*, size_t) override { return ENOSPC; }
};

TEST(Manager, FailedWriteLeavesOldFileIntact) {
  CrashBeforeRename crash;
  FullDisk full;
  for (fsutil::Fs* fs : std::initializer_list<fsutil::Fs*>{&crash, &full}) {
    TestDir dir;
    const std::string path = dir / "config.toml";
    WriteFile(path, "device_name = \"old\"\n");
    ManagerOptions o;
    o.fs = fs;
    auto m = MustOpen(path, o);
    const auto before = m->State();
    auto r = m->Replace(before.revision, "device_name = \"new\"\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "cannot save configuration file");
    EXPECT_EQ(ReadFile(path), "device_name = \"old\"\n");
    EXPECT_EQ(m->State().revision, before.revision);
    EXPECT_EQ(m->Current().device_name, "old");
    EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{".config-write.lock", "config.toml"}));
  }
}

// Counts flushes: a durable replace flushes the new file before the rename
// and the directory after it.
class CountingFs : public fsutil::Fs {
 public:
  int Fsync(int fd) override {
    ++fsyncs;
    return fsutil::Fs::Fsync(fd);
  }
  int Rename(const std::string& a, const std::string& b) override {
    renamed_after_fsyncs = fsyncs;
    return fsutil::Fs::Rename(a, b);
  }
  int fsyncs = 0;
  int renamed_after_fsyncs = -1;
};

TEST(Manager, ReplaceFlushesFileThenDirectory) {
  TestDir dir;
  CountingFs fs;
  ManagerOptions o;
  o.fs = &fs;
  auto m = MustOpen(dir / "config.toml", o);
  ASSERT_TRUE(m->Replace(m->State().revision, "device_name = \"x\"\n"));
  EXPECT_EQ(fs.renamed_after_fsyncs, 1);  // the file, before the rename
  EXPECT_EQ(fs.fsyncs, 2);                // then the directory
}

TEST(Manager, StagingFailure) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  auto m = MustOpen(path);
  ::chmod(dir.path().c_str(), 0500);  // the lock file exists; no new file can be made
  ASSERT_TRUE(LockConfigForWrite(path));
  auto r = m->Replace(m->State().revision, "device_name = \"x\"\n");
  ::chmod(dir.path().c_str(), 0700);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory modes";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot stage configuration file");
}

TEST(Manager, LegacyKeysAreRewrittenCanonically) {
  TestDir dir;
  auto m = MustOpen(dir / "config.toml");
  auto r = m->Replace(m->State().revision, "# comment\ninbox = \"/srv/in\"\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->deprecation_warnings, std::vector<std::string>{"inbox -> storage.inbox"});
  const std::string text = ReadFile(dir / "config.toml");
  EXPECT_EQ(text.find("# comment"), std::string::npos);
  auto back = ParseWithMeta(text);
  ASSERT_TRUE(back) << text;
  EXPECT_TRUE(back->warnings.empty());
  EXPECT_EQ(back->config.storage.inbox, "/srv/in");
}

TEST(Manager, AccessKeyCarriesOverWhileTheRelayStays) {
  struct Case {
    std::string new_url;
    bool kept;
  };
  const Case cases[] = {
      {"https://relay.example.com", true},   {"HTTPS://Relay.Example.com", true},
      {"https://relay.example.com:443", true}, {"https://relay.example.com/", true},
      {"https://other.example.com", false},
  };
  for (const auto& c : cases) {
    TestDir dir;
    const std::string path = dir / "config.toml";
    WriteFile(path, "[sync.relay]\nurl = \"https://relay.example.com\"\naccess_key = \"k-123\"\n");
    auto m = MustOpen(path);
    auto st = m->State();
    EXPECT_TRUE(st.config.sync.relay.access_key_set);
    EXPECT_TRUE(st.config.sync.relay.access_key.empty());
    EXPECT_FALSE(StateToJson(st).dump().contains("k-123"));
    auto r = m->Replace(st.revision, "[sync.relay]\nurl = \"" + c.new_url + "\"\n");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(m->Current().sync.relay.access_key, c.kept ? "k-123" : "") << c.new_url;
    EXPECT_EQ(ReadFile(path).find("k-123") != std::string::npos, c.kept) << c.new_url;
  }
}

TEST(Manager, ReloadOfInvalidFileKeepsConfiguration) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "device_name = \"good\"\n");
  auto m = MustOpen(path);
  std::vector<std::string> seen;
  m->SetOnChange([&](const Config& old, const Config& now, const std::optional<Error>& err) {
    seen.push_back(old.device_name + ">" + now.device_name + (err ? "!" : ""));
  });
  const std::string rev0 = m->State().revision;
  WriteFile(path, "device_name = 5\n");
  EXPECT_FALSE(m->Reload());
  auto st = m->State();
  EXPECT_NE(st.revision, rev0);
  EXPECT_FALSE(st.error.empty());
  EXPECT_EQ(st.config.device_name, "good");
  ASSERT_TRUE(m->Replace(st.revision, "device_name = \"fixed\"\n"));
  EXPECT_TRUE(m->State().error.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"good>good!", "good>fixed"}));
}

TEST(Manager, RestartRequiredKeys) {
  TestDir dir;
  auto m = MustOpen(dir / "config.toml");
  ASSERT_TRUE(m->Replace(m->State().revision, "[plugins]\norder = [\"builtin.preview\"]\n"));
  EXPECT_EQ(m->State().restart_required, std::vector<std::string>{"plugins.lua"});
  ASSERT_TRUE(m->Replace(m->State().revision,
                         "[plugins]\norder = [\"builtin.preview\"]\n[plugins.instances.\"builtin.classify\"]\nenabled = false\n"));
  m->MarkRestartRequired("zz.marked");
  m->MarkRestartRequired("zz.marked");
  m->MarkRestartRequired("plugins");
  EXPECT_EQ(m->State().restart_required, (std::vector<std::string>{"plugins", "plugins.lua", "zz.marked"}));
}

TEST(Manager, SecretFileIsNarrowedOnLoad) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "[sync.relay]\naccess_key = \"k\"\n");
  ::chmod(path.c_str(), 0644);
  std::vector<std::string> log;
  ManagerOptions o;
  o.log = [&](const std::string& line) { log.push_back(line); };
  auto m = MustOpen(path, o);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("0600"), std::string::npos);
  // Without a key the mode is the user's business.
  WriteFile(dir / "plain.toml", "device_name = \"x\"\n");
  ::chmod((dir / "plain.toml").c_str(), 0644);
  MustOpen(dir / "plain.toml");
  EXPECT_EQ(ModeOf(dir / "plain.toml"), 0644u);
}

// The key is protected before the text is checked: a file that is then
// refused, at open or at a reload, is narrowed all the same. A key only in a
// comment (the template's) is no key.
TEST(Manager, SecretFileIsNarrowedEvenWhenItIsRefused) {
  struct Case {
    std::string text;
    unsigned want_mode;
  } cases[] = {
      {"[sync.relay]\naccess_key = \"k\"\nbogus = 1\n", 0600},        // an unknown key
      {"[sync.relay]\naccess_key = \"k\"\nmax_bytes = -1\n", 0600},   // fails validation
      {"[sync.relay]\naccess_key = \"k\"\n[[[\n", 0600},              // not TOML
      {"relay = { access_key = \"k\", url = 3 \n", 0600},              // not TOML, inline
      {"# access_key = \"\"\ndevice_name = 5\n", 0644},                // only a comment
      {"# access_key = \"\"\n[[[\n", 0644},                            // only a comment, not TOML
      {"[sync.relay]\naccess_key = \"\"\nbogus = 1\n", 0644},         // an empty key
  };
  for (const auto& c : cases) {
    TestDir dir;
    const std::string path = dir / "config.toml";
    WriteFile(path, c.text);
    ::chmod(path.c_str(), 0644);
    std::vector<std::string> log;
    ManagerOptions o;
    o.log = [&](const std::string& line) { log.push_back(line); };
    EXPECT_FALSE(Manager::Open(path, o)) << c.text;
    EXPECT_EQ(ModeOf(path), c.want_mode) << c.text;
    EXPECT_EQ(log.size(), c.want_mode == 0600 ? 1u : 0u) << c.text;

    // The same text arriving by a reload.
    TestDir dir2;
    const std::string path2 = dir2 / "config.toml";
    auto m = MustOpen(path2);
    WriteFile(path2, c.text);
    ::chmod(path2.c_str(), 0644);
    EXPECT_FALSE(m->Reload()) << c.text;
    EXPECT_EQ(ModeOf(path2), c.want_mode) << c.text;
  }
}

// A config.toml that is a link to a file holding the key is read, but the
// mode of the link's target is not changed through the link: the log says
// that the key is readable and what to do.
TEST(Manager, LinkedSecretFileIsReportedNotChanged) {
  TestDir dir;
  const std::string target = dir / "shared.toml";
  const std::string path = dir / "config.toml";
  WriteFile(target, "[sync.relay]\naccess_key = \"k\"\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::vector<std::string> log;
  ManagerOptions o;
  o.log = [&](const std::string& line) { log.push_back(line); };
  auto m = MustOpen(path, o);
  EXPECT_EQ(m->Current().sync.relay.access_key, "k");
  EXPECT_EQ(ModeOf(target), 0644u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("symbolic link"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("chmod 600"), std::string::npos) << log[0];
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(log.size(), 2u);
}

// Only a regular file, or a link to one, is a configuration. A FIFO or a
// device in its place reads as nothing and would silently stand for the
// defaults: it is refused, without blocking on the FIFO, and a reload keeps
// the configuration in force.
TEST(Manager, OnlyARegularFileIsAConfiguration) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir((dir / "sub").c_str(), 0700);
  WriteFile(dir / "good.toml", "device_name = \"linked\"\n");
  struct Case {
    std::string make;  // what config.toml becomes
    std::string want;  // the error's text
  } cases[] = {
      {"fifo", "read " + path + ": not a regular file (a FIFO)"},
      {"link:" + fifo, "read " + path + ": not a regular file (a FIFO)"},
      {"link:/dev/null", "read " + path + ": not a regular file (a character device)"},
      {"link:" + (dir / "sub"), "read " + path + ": not a regular file (a directory)"},
      {"link:" + (dir / "good.toml"), ""},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    WriteFile(path, "device_name = \"good\"\n");
    auto m = MustOpen(path);
    std::vector<std::string> errors;
    m->SetOnChange([&](const Config&, const Config&, const std::optional<Error>& err) {
      errors.push_back(err ? err->Text() : "");
    });
    ::unlink(path.c_str());
    if (c.make == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(c.make.substr(5).c_str(), path.c_str()), 0);
    }
    auto st = m->Reload();
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.make;
    EXPECT_EQ(errors, std::vector<std::string>{c.want}) << c.make;
    EXPECT_EQ(m->State().error, c.want) << c.make;
    EXPECT_EQ(m->Current().device_name, c.want.empty() ? "linked" : "good") << c.make;
    // Opening such a file fails the same way.
    auto opened = Manager::Open(path);
    EXPECT_EQ(opened ? "" : opened.error().Text(), c.want) << c.make;
  }
}

// A text that toml++ 3.3 cannot read safely (a non-ASCII character where
// TOML allows only ASCII) is refused by a save with its place, and the file
// stays as it was; a reload of such a file keeps the configuration.
TEST(Manager, TextOutsideTomlsAsciiIsRefusedBySaveAndReload) {
  TestDir dir;
  const std::string path = dir / "config.toml";
  WriteFile(path, "device_name = \"good\"\n");
  auto m = MustOpen(path);
  const std::string want = "toml: line 1, column 2: character U+00A7 is not allowed outside strings and comments";
  auto r = m->Replace(m->State().revision, "[\u00a7]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_EQ(ReadFile(path), "device_name = \"good\"\n");
  WriteFile(path, "[\u00a7]\n");
  EXPECT_FALSE(m->Reload());
  EXPECT_EQ(m->State().error, want);
  EXPECT_EQ(m->Current().device_name, "good");
}

TEST(Set, Table) {
  struct Case {
    std::string key, value, want;  // want: "" = accepted
  };
  const Case cases[] = {
      {"device_name", "laptop", "value must use TOML syntax; quote strings"},
      {"device_name", "\"laptop\"", ""},
      {"device_name", "\"x\"\ndevice_name = \"evil\"", "value must use TOML syntax; quote strings"},
      {"device_name", "\"x\"\nrendezvous_url = \"http://evil\"", "value must use TOML syntax; quote strings"},
      {"device_name", "\"x\"\n[desktop]\ncolor_mode = \"dark\"", "value must use TOML syntax; quote strings"},
      {"desktop.quick_panel_shortcut", "\"Win+V\"", ""},
      {"plugins.instances.\"builtin.classify\".enabled", "false", ""},
      {"device_name.sub", "true", "unknown configuration key"},
      {"a = 1\nb", "true", "unknown configuration key"},
      {"desktop.colour_mode", "\"dark\"", "unknown key(s): desktop.colour_mode"},
      {"desktop.color_mode", "\"pink\"", "desktop.color_mode: must be system, light or dark"},
      {"inbox", "\"/srv\"", "inbox -> storage.inbox"},
      {"[\x17limits]", "true", "unknown configuration key"},
      {"device_name", "\"a\x01\"", "value must use TOML syntax; quote strings"},
  };
  for (const auto& c : cases) {
    auto r = Set(c.key, c.value, Default());
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.key << " = " << c.value;
  }
  auto r = Set("desktop.quick_panel_shortcut", "\"Win+V\"", Default());
  ASSERT_TRUE(r);
  auto parsed = Parse(*r);
  ASSERT_TRUE(parsed);
  Config want = Default();
  want.desktop.quick_panel_shortcut = "Win+V";
  EXPECT_EQ(*parsed, want);  // exactly one key changed
}

// A key that opens a new table (here a plug-in instance not in the file yet)
// gives the same file when it is set a second time on the first result.
TEST(Set, SettingAKeyAgainOnItsOwnResultChangesNothing) {
  for (const char* key : {"plugins.instances.\"e.icx\".enabled", "plugins.instances.\"builtin.classify\".enabled",
                          "desktop.color_mode"}) {
    const std::string value = std::string_view(key).ends_with("enabled") ? "false" : "\"dark\"";
    auto first = Set(key, value, Default());
    ASSERT_TRUE(first) << key << ": " << first.error().Text();
    auto c = Parse(*first);
    ASSERT_TRUE(c) << key;
    auto again = Set(key, value, *c);
    ASSERT_TRUE(again) << key;
    EXPECT_EQ(*again, *first) << key;
  }
}

}  // namespace
}  // namespace kivo::localconfig
