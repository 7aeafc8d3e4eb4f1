/*
 * Runs the open effects for real against a fake "xdg-open" and reads back from its log what would
 * have been opened. The fixture puts the fake first on PATH, the tests create files and links in a
 * temporary folder, and each call is then judged by its Status together with the log. Opened waits
 * for a log and removes it, so an open that succeeds has to be followed by Opened before
 * NothingOpened can say anything. The reveal test adds a session bus with a fake file manager and
 * changes the process's environment, which it restores itself.
 */
#include "app/desktop/internal/cue/open_effect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "app/desktop/internal/cue/file_manager_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cue {
namespace {

using namespace std::chrono_literals;

// A fake xdg-open first on PATH that writes its arguments, NUL-separated
// after their count, to a log.
struct CueOpen : ::testing::Test {
  fsutil::testing::TestDir dir;
  std::string bin, log, oldPath;
  void SetUp() override {
    bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    log = dir.path() + "/argv.log";
    const std::string script = bin + "/xdg-open";
    // The log is written under a temporary name and then renamed in the same folder, which is
    // atomic: Opened waits only for the log to exist and must not read half of it. NUL ends each
    // argument because a path or link may hold spaces or line breaks.
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                          << log << ".tmp'\nmv '" << log << ".tmp' '" << log << "'\n";
    // The lookup through PATH needs the execute bit. The stream above is a temporary, so the
    // script is already written and closed here.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* p = std::getenv("PATH");
    // The old PATH stays in use behind bin, since the fake script itself has to find mv.
    oldPath = p ? p : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

  // Creates missing parent folders, and sets the mode by chmod because the mode of a newly created
  // file depends on the umask.
  std::string write(const std::string& name, const std::string& body, mode_t mode = 0644) {
    const std::string p = dir.path() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The one argument the opener got.
  std::string Opened() {
    EXPECT_TRUE(base::testing::WaitUntil([&] { return std::filesystem::exists(log); }, 30s));
    std::ifstream in(log);
    std::string argc, arg;
    std::getline(in, argc);
    std::getline(in, arg, '\0');
    EXPECT_EQ(argc, "1");
    std::filesystem::remove(log);
    return arg;
  }
  // Needs every earlier successful open to have been consumed by Opened, or its log would still be
  // there.
  bool NothingOpened() { return !std::filesystem::exists(log); }
};

TEST_F(CueOpen, TargetsOpenTheirValueOrTheFolder) {
  const std::string doc = write("docs/note.txt", "hello");
  ASSERT_TRUE(ExecuteOpenEffect("file", doc));
  // The expectation is canonical because the opener gets the resolved path, and the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(Opened(), std::filesystem::canonical(doc).string());

  ASSERT_TRUE(ExecuteOpenEffect("reveal", doc));
  EXPECT_EQ(Opened(), std::filesystem::canonical(dir.path() + "/docs").string());
  ASSERT_TRUE(ExecuteOpenEffect("reveal", dir.path() + "//docs/./"));
  EXPECT_EQ(Opened(), std::filesystem::canonical(dir.path() + "/docs").string());

  // A shell would run the $(...) part, split at & and strip the quotes. The link has to arrive
  // byte for byte, as it is passed as one element of argv.
  const std::string link = "https://example.com/a?b=$(touch${IFS}x)&c='d'";
  ASSERT_TRUE(ExecuteOpenEffect("uri", link));
  EXPECT_EQ(Opened(), link);
}

TEST_F(CueOpen, RefusalsOpenNothingAndKeepTheirTexts) {
  // Each of these four files has one ground for refusal: here the execute bit on plain text, then
  // a script's name, the first bytes of a binary, and a launcher's header that follows a comment
  // line.
  const std::string exe = write("run.txt", "plain", 0755);
  const std::string blocked = write("setup.sh", "echo");
  // The literal is split because E is a hex digit: written in one piece, the escape would run on
  // into the letters after it.
  const std::string elf = write("elf.txt", "\x7f" "ELF....");
  const std::string launcher = write("x.txt", "# c\n[Desktop Entry]\nExec=sh\n");
  // Besides the files above, the table holds a folder given as a file, missing and relative paths,
  // empty values, and "-x", which the opener could take for an option if it got that far.
  struct Case {
    std::string target, value, want;
  } cases[] = {
      {"file", exe, std::string(kFileNotOpenable)},
      {"file", blocked, std::string(kFileNotOpenable)},
      {"file", elf, std::string(kFileNotOpenable)},
      {"file", launcher, std::string(kFileNotOpenable)},
      {"file", dir.path(), std::string(kFileNotOpenable)},
      {"file", dir.path() + "/missing.txt", std::string(kFileNotOpenable)},
      {"file", "docs/note.txt", std::string(kFileNotOpenable)},
      {"reveal", "relative/path", std::string(kInvalidReveal)},
      {"reveal", dir.path() + "/missing", std::string(kInvalidReveal)},
      {"reveal", "", std::string(kInvalidReveal)},
      {"uri", "javascript:alert(1)", std::string(kInvalidURI)},
      {"uri", "https://a b", std::string(kInvalidURI)},
      {"uri", "-x", std::string(kInvalidURI)},
      {"uri", "", std::string(kInvalidURI)},
      {"app", "x", std::string(kUnknownTarget)},
      {"email", "a@b.c", std::string(kUnknownTarget)},
  };
  for (const auto& c : cases) {
    auto st = ExecuteOpenEffect(c.target, c.value);
    ASSERT_FALSE(st) << c.target << " " << c.value;
    EXPECT_EQ(st.error().message(), c.want) << c.target << " " << c.value;
  }
  EXPECT_TRUE(NothingOpened());
}

TEST_F(CueOpen, ALinkNamedLikeATextFileNeverOpensWhatItPointsAt) {
  // The script has no execute bit (so the open checks alone would not
  // catch it by its mode), but its content runs.
  const std::string script = write("tool/run", "#!/bin/sh\necho pwned\n");
  // The link's own name looks harmless, but the canonical path is checked again and leads to
  // tool/run, whose content starts with "#!".
  std::filesystem::create_symlink(script, dir.path() + "/readme.txt");
  auto st = ExecuteOpenEffect("file", dir.path() + "/readme.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kFileNotOpenable);

  // A link to a harmless file opens that file itself, not the link.
  const std::string real = write("real/data.txt", "data");
  std::filesystem::create_symlink(real, dir.path() + "/alias.txt");
  ASSERT_TRUE(ExecuteOpenEffect("file", dir.path() + "/alias.txt"));
  EXPECT_EQ(Opened(), std::filesystem::canonical(real).string());
}

TEST_F(CueOpen, AFileLinkPassesTheFileChecks) {
  const std::string doc = write("my docs/a b.txt", "text");
  // The path is percent-decoded before the file checks, so "my%20docs/a%20b.txt" becomes "my
  // docs/a b.txt". Below, the host "localhost" counts the same as no host.
  ASSERT_TRUE(ExecuteOpenEffect("uri", "file://" + dir.path() + "/my%20docs/a%20b.txt"));
  EXPECT_EQ(Opened(), std::filesystem::canonical(doc).string());
  ASSERT_TRUE(ExecuteOpenEffect("uri", "file://localhost" + dir.path() + "/my%20docs/a%20b.txt"));
  EXPECT_EQ(Opened(), std::filesystem::canonical(doc).string());

  const std::string script = write("s.txt", "#!/bin/sh\n");
  // A "file:" link gets no easier treatment than a path: a script is refused by its content, a
  // folder is not a file, and a path must be absolute. "%00" decodes to a NUL, at which a C string
  // would end, so the path checked and the path opened could differ.
  for (const std::string& uri : std::vector<std::string>{"file://" + script, "file://" + dir.path() + "/", "file://other.host" + doc,
                          "file:relative.txt", "file://" + dir.path() + "/my%00docs"}) {
    auto st = ExecuteOpenEffect("uri", uri);
    EXPECT_FALSE(st) << uri;
  }
  EXPECT_TRUE(NothingOpened());
}

TEST_F(CueOpen, ActionOutputsPreferTheHostOpenRequest) {
  const std::string doc = write("out.txt", "x");
  api::ActionOutput both;
  // With both requests set only the file opens; the link in the effect is not even a fallback.
  both.host_open = api::HostOpenEffect{.target = "file", .value = doc};
  both.effect = api::Json{{"kind", "open_url"}, {"url", "https://example.com/"}};
  ASSERT_TRUE(ExecuteActionOutput(&both));
  EXPECT_EQ(Opened(), std::filesystem::canonical(doc).string());

  api::ActionOutput url;
  url.effect = api::Json{{"kind", "open_url"}, {"url", "https://example.com/x"}};
  ASSERT_TRUE(ExecuteActionOutput(&url));
  EXPECT_EQ(Opened(), "https://example.com/x");

  api::ActionOutput bad;
  bad.effect = api::Json{{"kind", "open_url"}, {"url", "javascript:x"}};
  auto st = ExecuteActionOutput(&bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kInvalidURI);

  api::ActionOutput other;
  // The url alone means nothing: an effect of another kind is ignored and counts as success.
  other.effect = api::Json{{"kind", "copy"}, {"url", "https://example.com/"}};
  EXPECT_TRUE(ExecuteActionOutput(&other));
  EXPECT_TRUE(ExecuteActionOutput(nullptr));
  // The temporary unique_ptr lives until the end of the full expression, so the pointer stays
  // valid during the call.
  EXPECT_TRUE(ExecuteActionOutput(&*std::make_unique<api::ActionOutput>()));
  EXPECT_TRUE(NothingOpened());
}

// A file is shown selected by the session's file manager, through its
// URI; with no file manager on the bus, or no bus at all, its folder opens
// instead; a path that fails the checks reaches neither.
TEST_F(CueOpen, RevealAsksTheFileManagerAndOpensTheFolderWhereNoneAnswers) {
  displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  // The process's own bus settings come back at the end.
  struct Restore {
    // An empty optional records that the variable was unset, which is not the same as empty and is
    // restored with unsetenv.
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    // A destructor does this because a failed ASSERT returns from the test at once, and TearDown
    // restores only PATH.
    ~Restore() {
      for (const auto& [k, v] : vars) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
    }
  } restore;
  for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(k);
    restore.vars.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string doc = write("my docs/a b.txt", "hello");
  const std::string folder = std::filesystem::canonical(dir.path() + "/my docs").string();
  // Spaces are escaped because the file manager gets a URI, and the base is canonical because the
  // path is resolved before it is turned into one.
  const std::string folderURI = "file://" + std::filesystem::canonical(dir.path()).string() + "/my%20docs";
  {
    // Kept to this block so that its end removes the file manager while the bus runs on, which the
    // first fallback below depends on.
    testing::FakeFileManager files(bus.address());
    ASSERT_TRUE(files.ok());
    ASSERT_TRUE(RevealInFileManager(dir.path() + "//my docs/./a b.txt"));
    EXPECT_EQ(files.calls(), (std::vector<std::vector<std::string>>{{folderURI + "/a%20b.txt"}}));
    ASSERT_TRUE(RevealInFileManager(folder));
    // Has to be an ASSERT, since the next line indexes the second call. A folder is passed as
    // itself, not as its parent.
    ASSERT_EQ(files.calls().size(), 2u);
    EXPECT_EQ(files.calls()[1], std::vector<std::string>{folderURI});
    // Refused before the bus is asked.
    for (const std::string& bad : {std::string("relative/a b.txt"), dir.path() + "/gone.txt", std::string()}) {
      auto st = RevealInFileManager(bad);
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error().Text(), kInvalidReveal) << bad;
    }
    EXPECT_EQ(files.calls().size(), 2u);
    EXPECT_TRUE(NothingOpened());
  }
  // The name has no owner any more: the folder opens.
  ASSERT_TRUE(RevealInFileManager(doc));
  EXPECT_EQ(Opened(), folder);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no bus socket there
  // With the address unset, the lookup turns to the "bus" socket under XDG_RUNTIME_DIR. None
  // exists in the test folder, so no connection is tried and the folder opens.
  ASSERT_TRUE(RevealInFileManager(doc));
  EXPECT_EQ(Opened(), folder);
}

TEST_F(CueOpen, AMissingOpenerIsTheError) {
  ::setenv("PATH", dir.path().c_str(), 1);  // no xdg-open there
  // The fake lies in the bin subfolder, which this PATH does not search. The failed start has to
  // come back as the Status, as there is no later point at which it could be reported.
  EXPECT_FALSE(ExecuteOpenEffect("uri", "https://example.com/"));
}

}  // namespace
}  // namespace kivo::cue
