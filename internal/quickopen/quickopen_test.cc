/*
 * Runs the quick-open checks on links, on real files and on raw text, and checks which of them are
 * accepted. The link, content and file-name checks get their input as strings. The path checks
 * read the file system, so their tests write files with chosen names, bodies and mode bits into a
 * directory that lasts for one test. ValidateFilePath starts with ValidateRevealPath and later
 * relies on BlockedFileName and ExecutableContent, so a change to one of those can show up in the
 * file tests too.
 */
#include "internal/quickopen/quickopen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo::quickopen {
namespace {

namespace fs = std::filesystem;

TEST(QuickOpenURI, AcceptsWebMailAndAllowedAppLinksOnly) {
  struct Case {
    std::string uri;
    bool ok;
  };
  // Most refusals here carry an allowed scheme, so it is the rest of the link that fails. The last
  // one is too long: 5 + 8192 = 8197 bytes against a limit of 8192.
  const Case cases[] = {
      {"https://example.org/a?b=c", true},
      {"mailto:someone@example.org", true},  // through the plug-in rules
      {"obsidian:open-vault", true},          // an opaque part only
      {"VSCODE://file/home/x", true},         // scheme in capitals
      {"zed://", false},                      // nothing after "://"
      {"zed:///", false},                     // a path of slashes only
      {"zed:///x", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ssh://host", false},
      {"slack://open channel", false},  // white space
      {"slack://open\tx", false},
      {std::string("slack://a\x7f", 10), false},
      {"slack://\xC2\x85x", false},  // U+0085, a control and white space
      {"slack://\xE3\x80\x80x", false},  // ideographic space
      {"slack://\xff", false},  // not UTF-8
      {"", false},
      {"tg://" + std::string(8192, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateURI(c.uri).has_value(), c.ok) << c.uri;
  EXPECT_TRUE(AllowedAppURIScheme("Vscode-Insiders"));
  EXPECT_FALSE(AllowedAppURIScheme("vscode-"));
  auto e = ValidateURI("ftp://x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), kInvalidTarget);
}

// The directory name holds the process id and the test name, so tests running at the same time do
// not share files.
class QuickOpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quickopen-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0644) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the body is on disk before the
    // mode is set. The chmod makes the mode exact whatever the umask is.
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(QuickOpenFiles, RevealNeedsAnAbsolutePathThatExists) {
  const std::string spaced = Write("a file.txt", "x");
  EXPECT_TRUE(ValidateRevealPath(spaced).has_value());
  EXPECT_TRUE(ValidateRevealPath(dir_.string() + "/./").has_value());
  EXPECT_FALSE(ValidateRevealPath("relative/a file.txt").has_value());
  EXPECT_FALSE(ValidateRevealPath(dir_.string() + "/a\tfile.txt").has_value());
  EXPECT_FALSE(ValidateRevealPath(dir_.string() + "/missing").has_value());
  EXPECT_FALSE(ValidateRevealPath("").has_value());
  EXPECT_EQ(CleanPath("/a//b/./c/"), "/a/b/c");
  // Trailing slashes are dropped only while more than one character is left, so the root survives.
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST_F(QuickOpenFiles, OpensPlainDocumentsAndRefusesWhatRuns) {
  struct Case {
    std::string name, body;
    mode_t mode;
    bool ok;
  };
  // Each refused row is meant to break one rule, with the rest harmless: 0744, 0654 and 0645 set
  // the execute bit for owner, group and others in turn. In launcher.txt the comment and the blank
  // line are skipped before the group is found, while in shebang-later.txt the first line already
  // settles that it is text.
  const Case cases[] = {
      {"report.tar.gz", "\x1f\x8b", 0644, true},  // two extensions, the last not blocked
      {"notes.txt", "hello", 0600, true},
      {"photo.PNG", "\x89PNG", 0644, true},
      {"setup.EXE", "x", 0644, false},  // blocked in any case
      {"run.Sh", "echo", 0644, false},
      {"tool", "x", 0744, false},  // an execute bit, any of the three
      {"tool2", "x", 0654, false},
      {"tool3", "x", 0645, false},
      // What runs on Linux whatever the extension list of other systems says.
      {"editor.desktop", "[Desktop Entry]\nExec=x", 0644, false},
      {"libx.so", "x", 0644, false},
      {"libx.so.1.2", "x", 0644, false},
      {"Game.AppImage", "x", 0644, false},
      {"prompt.fish", "x", 0644, false},
      // The real type counts, not the name.
      {"invoice.pdf", "\x7f" "ELF\x02\x01\x01", 0644, false},
      {"readme.txt", "#!/bin/sh\nrm -rf ~\n", 0644, false},
      {"launcher.txt", "# comment\n\n[Desktop Entry]\nExec=x\n", 0644, false},
      {"letter.doc", "MZ\x90\x00", 0644, false},
      {"shebang-later.txt", "text\n#!/bin/sh\n", 0644, true},
  };
  for (const auto& c : cases) {
    const std::string p = Write(c.name, c.body, c.mode);
    EXPECT_EQ(ValidateFilePath(p).has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(ValidateFilePath(dir_.string()).has_value());  // a directory
  // A link that looks harmless and leads to a blocked name.
  const std::string target = Write("payload.sh", "x");
  // The mode and content checks follow the link and find a plain 0644 file holding "x", and the
  // link's own name passes. Only the resolved name, payload.sh, causes the refusal.
  fs::create_symlink(target, dir_ / "harmless.txt");
  EXPECT_FALSE(ValidateFilePath((dir_ / "harmless.txt").string()).has_value());
}

TEST(QuickOpenContent, KnowsExecutableHeads) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_TRUE(ExecutableContent("\x7f" "ELF"));
  EXPECT_TRUE(ExecutableContent("\xEF\xBB\xBF[Desktop Entry]\n"));
  EXPECT_FALSE(ExecutableContent(""));
  EXPECT_FALSE(ExecutableContent("[Desktop Entryx"));
  EXPECT_FALSE(ExecutableContent("plain text"));
  EXPECT_TRUE(BlockedFileName("/x/y/LIB.SO.3"));
  // The folder part is cut off before the extension is looked for, so the dot in y.sh does not
  // count.
  EXPECT_FALSE(BlockedFileName("/x/y.sh/readme"));
  EXPECT_FALSE(BlockedFileName("noext"));
}

}  // namespace
}  // namespace kivo::quickopen
