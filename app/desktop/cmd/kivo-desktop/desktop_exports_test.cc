// The settings pages' file hooks: backups written new and private and read
// back with the same bounds, the diagnostics export through its dialog,
// the folders opened only when they are what they claim, and the hooks'
// dialogs and generations.
#include "app/desktop/cmd/kivo-desktop/desktop_exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/fsutil/test_dir.h"

namespace kivo::desktop {
namespace {

namespace fs = std::filesystem;

// These tests run the backup, folder, diagnostics and login-state functions against real files,
// with lambdas in place of the dialogs, the clock, the folder opener and the login callback. Each
// test gets a fresh fixture and so its own dir_, and P and Write place whatever it needs under
// that directory. Refusals are checked twice where it matters: by the returned error, and by what
// is left on disk or in a recorder that the lambda fills.
class ExportsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ / name; }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before the next line reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(P(name), std::ios::binary) << text; }
  // A missing file reads as an empty string, so absence has to be checked with fs::exists instead.
  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  runtime::Context Bg() { return runtime::Context::Background(); }
  fsutil::testing::TestDir dir_;
};

TEST_F(ExportsTest, BackupsAreNewPrivateFilesWithinTheSizeLimit) {
  // Exactly the limit, the largest size both writing and reading must accept; the refused table
  // below uses one byte more.
  const std::string full(kMaxSettingsBackup, 'b');
  auto w = WritePortableSettingsBackup(Bg(), P("full.json"), full);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, P("full.json"));
  struct stat st{};
  ASSERT_EQ(::stat(P("full.json").c_str(), &st), 0);
  // The mask drops the file-type bits. A file created with 0666 under a umask of 022 would show
  // 0644 here and fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(P("full.json")), full);
  auto back = ReadPortableSettingsBackup(Bg(), P("full.json"));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);

  // The third row depends on full.json from the successful write above, so the order matters.
  struct Case {
    std::string path, bytes, error;
  } refused[] = {
      {P("big.json"), std::string(kMaxSettingsBackup + 1, 'b'), "invalid settings backup size"},
      {P("empty.json"), "", "invalid settings backup size"},
      {P("full.json"), "{}", "settings backup destination already exists or is unavailable"},
      {P("no-such-dir/x.json"), "{}", "settings backup destination is unavailable"},
      {"", "{}", "invalid settings backup destination"},
  };
  for (const Case& c : refused) {
    auto r = WritePortableSettingsBackup(Bg(), c.path, c.bytes);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.error) << c.path;
  }
  // A refused size must leave no empty or partial file behind.
  EXPECT_FALSE(fs::exists(P("big.json")));
  EXPECT_FALSE(fs::exists(P("empty.json")));
  EXPECT_EQ(Slurp(P("full.json")), full) << "an existing file is never overwritten";
  // A link is not followed into creating its target.
  fs::create_symlink(P("target.json"), P("link.json"));
  // The link dangles, so an open that followed it with creation allowed would make target.json;
  // the next check looks for that.
  EXPECT_FALSE(WritePortableSettingsBackup(Bg(), P("link.json"), "{}"));
  EXPECT_FALSE(fs::exists(P("target.json")));
}

TEST_F(ExportsTest, AnEndedContextLeavesNoFile) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  EXPECT_FALSE(WritePortableSettingsBackup(ctx, P("late.json"), "{}"));
  EXPECT_FALSE(fs::exists(P("late.json")));
  // A valid file, so the ended context is the only reason left for the read to fail.
  Write("ok.json", "{}");
  EXPECT_FALSE(ReadPortableSettingsBackup(ctx, P("ok.json")));
}

TEST_F(ExportsTest, ReadingRefusesAnythingButABoundedRegularFile) {
  Write("ok.json", "{\"a\":1}");
  Write("empty.json", "");
  Write("big.json", std::string(kMaxSettingsBackup + 1, 'x'));
  fs::create_directory(P("dir.json"));
  // The link leads to a good backup, which the last line of the test reads directly, so it is
  // refused for being a link and not for its content.
  fs::create_symlink(P("ok.json"), P("link.json"));
  // A missing file shares its message with links, directories and oversized files; the empty one
  // is a regular file within the bound and gets a different message.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"link.json", "settings backup must be a bounded regular file"},
      {"dir.json", "settings backup must be a bounded regular file"},
      {"big.json", "settings backup must be a bounded regular file"},
      {"missing.json", "settings backup must be a bounded regular file"},
      {"empty.json", "settings backup is empty or exceeds the size limit"},
  };
  for (const Case& c : cases) {
    auto r = ReadPortableSettingsBackup(Bg(), P(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(ReadPortableSettingsBackup(Bg(), P("ok.json")).value(), "{\"a\":1}");
}

TEST_F(ExportsTest, FoldersOpenOnlyWhenTheyAreRealDirectories) {
  std::vector<std::string> opened;
  FolderOpener open = [&](const std::string& d) -> Status {
    opened.push_back(d);
    return Ok();
  };
  fs::create_directory(P("profile"));
  fs::create_directory(P("elsewhere"));
  // The link's target is a real directory, so only a check of the link itself can refuse it.
  fs::create_directory_symlink(P("elsewhere"), P("profile/logs"));
  auto linked = OpenLogsFolder(Bg(), P("profile"), open);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "local logs directory is unavailable");
  // This removes the link and not its target, so the next call meets a profile with no logs entry
  // at all.
  fs::remove(P("profile/logs"));
  EXPECT_EQ(OpenLogsFolder(Bg(), P("profile"), open).error().Text(), "local logs directory is unavailable");
  fs::create_directory(P("profile/logs"));
  ASSERT_TRUE(OpenLogsFolder(Bg(), P("profile"), open));
  // The third path resolves to x beside profile, which does not exist.
  for (const std::string& bad : {std::string("relative/profile"), P("missing"), P("profile/logs/../../x"), std::string()}) {
    auto r = OpenDataFolder(bad, open);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "data directory is unavailable");
  }
  ASSERT_TRUE(OpenDataFolder(P("profile"), open));
  // Comparing the whole list also proves that none of the six refused calls reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{P("profile/logs"), P("profile")}));
  // The real opener takes absolute paths only, so none reads as an option.
  EXPECT_FALSE(XdgOpenFolder()("--help"));
}

TEST_F(ExportsTest, HooksAskTheirDialogsAndHandleCancelAndManyPaths) {
  std::vector<std::string> titles;
  // The dialog lambdas capture both answers by reference, so assigning a new one changes what the
  // hooks already built will receive.
  Result<std::string> save_answer = std::string();
  Result<std::vector<std::string>> open_answer = std::vector<std::string>();
  ExportHookDeps deps;
  deps.profile = P("profile");
  deps.language = [] { return std::string("en"); };
  // 1798642445 seconds after the epoch is 2026-12-30 14:54:05 UTC, which gives the 20261230T145405
  // in the expected file name.
  deps.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1798642445)); };
  deps.dialogs.save = [&](const std::string& title, const std::string& name, const std::vector<uigtk::SaveFilter>& f) {
    // Title, suggested name and first filter are joined by bars, so a JSON filter with extension
    // json ends the record as "JSON.json".
    titles.push_back(title + "|" + name + "|" + (f.empty() ? "" : f[0].name + "." + f[0].extensions[0]));
    return save_answer;
  };
  deps.dialogs.open = [&](const std::string& title, const std::vector<uigtk::SaveFilter>&) {
    titles.push_back(title);
    return open_answer;
  };
  // The number passed in is the previous generation: 6 gives hooks of generation 7.
  BackupSettingsHooks b = MakeBackupHooks(deps, 6);
  EXPECT_EQ(b.generation, 7u);
  EXPECT_EQ(b.export_backup(Bg(), "{}").value(), "") << "a cancel is no error";
  EXPECT_EQ(titles.back(), "Export preferences|kivo-preferences-20261230T145405.json|JSON.json");
  // Unlike a cancel, a dialog that fails must pass its own error through.
  save_answer = Fail(Error::New("portal broke"));
  EXPECT_EQ(b.export_backup(Bg(), "{}").error().Text(), "portal broke");
  save_answer = P("chosen.json");
  EXPECT_EQ(b.export_backup(Bg(), "{\"k\":1}").value(), P("chosen.json"));
  EXPECT_EQ(Slurp(P("chosen.json")), "{\"k\":1}");

  EXPECT_EQ(b.read(Bg()).value(), "");
  EXPECT_EQ(titles.back(), "Import preferences");
  // The first path is a readable backup, so the refusal comes from the count and not from the
  // content.
  open_answer = std::vector<std::string>{P("chosen.json"), P("other.json")};
  EXPECT_EQ(b.read(Bg()).error().Text(), "select one settings backup");
  open_answer = std::vector<std::string>{P("chosen.json")};
  EXPECT_EQ(b.read(Bg()).value(), "{\"k\":1}");

  DiagnosticsHooks d = MakeDiagnosticsHooks(deps, 0);
  EXPECT_EQ(d.generation, 1u);
  // Back to a cancel, as the answer still names chosen.json from the export above.
  save_answer = std::string();
  EXPECT_EQ(d.export_logs(Bg()).value(), "");
  EXPECT_EQ(titles.back().substr(0, titles.back().find('|')), "Export diagnostic logs");
  // The leading bar ties the prefix to the start of the suggested name, and "Z.zip|" below ties
  // the suffix to its end; the time between them is not checked.
  EXPECT_NE(titles.back().find("|kivo-diagnostics-"), std::string::npos);
  EXPECT_NE(titles.back().find("Z.zip|"), std::string::npos);
  EXPECT_EQ(MakeStorageHooks(deps, 2).generation, 3u);
}

TEST_F(ExportsTest, DiagnosticsGoThroughTheLogArchive) {
  fs::create_directories(P("profile/logs"));
  Write("profile/logs/segment-1.jsonl", "{\"msg\":\"hello\"}\n");
  ExportDialogs dialogs;
  dialogs.save = [&](const std::string&, const std::string&, const std::vector<uigtk::SaveFilter>&) {
    return Result<std::string>(P("out.zip"));
  };
  auto r = SaveDesktopDiagnosticLogs(Bg(), P("profile"), nullptr, "en", dialogs);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, P("out.zip"));
  // Zip archives begin with the bytes "PK"; the entries inside are not examined.
  EXPECT_EQ(Slurp(P("out.zip")).substr(0, 2), "PK");
  // The archive never overwrites either.
  EXPECT_FALSE(SaveDesktopDiagnosticLogs(Bg(), P("profile"), nullptr, "en", dialogs));
}

TEST_F(ExportsTest, LoginStateWithoutAHelperChangesNothing) {
  fs::create_directory(P("profile"));
  bool applied = false;
  // The timeout bounds both calls together, so a wait for a helper cannot hang the test.
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::seconds(30));
  // With and without retry, the call must return false and leave the callback unused.
  for (bool retry : {false, true}) {
    EXPECT_FALSE(ApplyLoginSettingsNow(ctx, P("profile"), retry, [&](bool, const std::string&) { applied = true; }));
  }
  cancel();
  EXPECT_FALSE(applied);
}

}  // namespace
}  // namespace kivo::desktop
