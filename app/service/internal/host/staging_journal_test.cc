// Directory staging journals: stages left by an interrupted tree are
// removed at the next start, finished trees are left alone, and a journal
// that cannot be used is set aside without stopping the start.
#include "app/service/internal/host/staging_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/service/internal/host/local_content.h"
#include "app/service/internal/host/node.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/manager.h"

namespace kivo::host {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::string Stage(char c) { return std::string(kStagePrefix) + std::string(24, c); }

TEST(StagingJournal, RecordWritesACompactPrivateJournal) {
  TestDir data, dest;
  auto path = RecordDirectoryStage(data.path(), dest.path(), Stage('a'), Stat(dest.path()));
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, data / "directory-staging/" + (Stage('a') + ".json"));
  EXPECT_EQ(Stat(*path).st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(data / "directory-staging").st_mode & 0777, 0700u);
  std::ifstream in(*path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, nlohmann::ordered_json({{"Root", LocalDirectory(dest.path(), IdentityOf(Stat(dest.path()))).PersistentRef()},
                                              {"Name", Stage('a')}})
                          .dump());
  // Never over an existing journal.
  EXPECT_FALSE(RecordDirectoryStage(data.path(), dest.path(), Stage('a'), Stat(dest.path())));
}

TEST(StagingJournal, RecoveryRemovesStagesAndLeavesFinishedTrees) {
  TestDir data, dest, outside;
  WriteFile(outside / "keep", "outside");
  const std::string stage = dest / Stage('b');
  fs::create_directories(stage + "/r0/tree/sub");
  WriteFile(stage + "/r0/tree/sub/f", "x");
  fs::create_symlink(outside.path(), stage + "/r0/link");  // removed itself, never followed
  fs::create_directories(dest / "kivo-directory-finished");
  ASSERT_TRUE(RecordDirectoryStage(data.path(), dest.path(), Stage('b'), Stat(dest.path())));
  // A stage that is already gone still has its journal removed.
  ASSERT_TRUE(RecordDirectoryStage(data.path(), dest.path(), Stage('c'), Stat(dest.path())));
  WriteFile(data / "directory-staging/" + "notes.txt", "ignored");
  fs::create_directories(data / "directory-staging/" + "sub.json");

  EXPECT_TRUE(RecoverDirectoryStages(data.path()).empty());
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(fs::exists(dest / "kivo-directory-finished"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(fs::exists(data / "directory-staging/" + (Stage('b') + ".json")));
  EXPECT_FALSE(fs::exists(data / "directory-staging/" + (Stage('c') + ".json")));
  EXPECT_TRUE(fs::exists(data / "directory-staging/" + "notes.txt"));
  EXPECT_TRUE(RecoverDirectoryStages(TestDir().path()).empty());  // no journal directory at all
}

TEST(StagingJournal, UnusableJournalsAreSetAsideAndTheRestRecovered) {
  TestDir data, dest, replaced_parent;
  const std::string jdir = data / "directory-staging";
  const std::string root = LocalDirectory(dest.path(), IdentityOf(Stat(dest.path()))).PersistentRef();
  auto journal = [&](const std::string& file, const std::string& name, const std::string& root_ref) {
    fs::create_directories(jdir);
    WriteFile(jdir + "/" + file, nlohmann::ordered_json({{"Root", root_ref}, {"Name", name}}).dump());
  };
  // A destination deleted and made again since its journal was written.
  const std::string gone = replaced_parent / "Kivo";
  fs::create_directories(gone);
  const std::string gone_ref = LocalDirectory(gone, IdentityOf(Stat(gone))).PersistentRef();
  fs::rename(gone, replaced_parent / "old");  // the old folder keeps its inode
  fs::create_directories(gone);
  fs::create_directories(gone + "/" + Stage('5'));

  struct Case {
    std::string file, message;
  };
  journal(Stage('1') + ".json", Stage('2'), root);
  journal(Stage('3') + ".json", Stage('3') + "/x", root);
  journal(Stage('4') + ".json", Stage('4'), gone_ref);
  journal(Stage('6') + ".json", Stage('6'), "directory-source:not-base64");
  journal("x.json", "x", root);
  WriteFile(jdir + "/" + Stage('7') + ".json", std::string(kMaxJournalBytes + 1, ' '));
  fs::create_directories(dest / Stage('9'));
  journal(Stage('9') + ".json", Stage('9'), root);  // last in name order, still recovered
  const std::vector<Case> want = {
      {Stage('1') + ".json", "invalid directory staging journal"},
      {Stage('3') + ".json", "invalid directory staging journal"},
      {Stage('4') + ".json", "directory staging root changed"},
      {Stage('6') + ".json", "invalid directory staging root"},
      {Stage('7') + ".json", "directory staging journal unavailable"},
      {"x.json", "invalid directory staging journal"},
  };
  auto problems = RecoverDirectoryStages(data.path());
  ASSERT_EQ(problems.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(problems[i].journal, want[i].file);
    EXPECT_EQ(problems[i].message, want[i].message) << want[i].file;
    EXPECT_TRUE(fs::exists(jdir + "/" + want[i].file + ".set-aside")) << want[i].file;
  }
  EXPECT_FALSE(fs::exists(dest / Stage('9')));
  EXPECT_TRUE(fs::exists(gone + "/" + Stage('5')));  // never touched in a replaced folder
  // Set aside means not read again.
  EXPECT_TRUE(RecoverDirectoryStages(data.path()).empty());
}

// The service opens although a journal is broken, and still cleans up
// the stages of the journals it can use.
TEST(StagingJournal, ABrokenJournalDoesNotStopTheService) {
  TestDir dir, dest;
  fs::create_directories(dest / Stage('a'));
  ASSERT_TRUE(RecordDirectoryStage(dir.path(), dest.path(), Stage('a'), Stat(dest.path())));
  WriteFile(dir / "directory-staging/" + (Stage('0') + ".json"), "{not json");
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m);
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_FALSE(fs::exists(dest / Stage('a')));
  EXPECT_TRUE(fs::exists(dir / "directory-staging/" + (Stage('0') + ".json.set-aside")));
  EXPECT_TRUE((*n)->Close(runtime::Context::Background()));
}

}  // namespace
}  // namespace kivo::host
