/*
 * Checks the login record logic against an in-memory system, and the XDG entry against real files
 * in a temporary directory. The fake notes each change it is asked for, so the tests can tell
 * "left alone" from "asked again with the same result". Record contents, file modes and leftover
 * files are read from disk after the calls. The last test changes the process environment, which
 * the whole test program shares.
 */
#include "app/desktop/internal/lifecycle/login.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::lifecycle {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;

// The system's registration as a variable; `approves` false models a
// platform that accepts a change without putting it in force.
struct FakeSystem {
  bool enabled = false;
  bool approves = true;
  // When set, a change fails with this text and `enabled` keeps its value.
  std::optional<std::string> refuse;
  // The requested values in call order, including refused and unapproved ones.
  std::vector<bool> calls;

  // Both functions capture this object's address, so the FakeSystem has to outlive the
  // registration it returns and must not be moved meanwhile.
  LoginRegistration For(const std::string& profile) {
    return LoginRegistration(
        profile, [this] { return enabled; },
        [this](bool on) -> Status {
          // Noted before the refusal is looked at, so a failed attempt counts too.
          calls.push_back(on);
          if (refuse) return Fail(Error::New(*refuse));
          if (approves) enabled = on;
          return Ok();
        });
  }
};

// Each row gives a record, the system's state and a request, then the expected calls, result and
// file. The row "user switched it off" has record true, system off and desired true: no call is
// made and the effective state stays false. The same row with force makes one call and ends up on.
TEST(LoginRegistration, AppliesOnlyChangesAndRemembersTheRequest) {
  enum Record { kMissing, kTrue, kFalse, kGarbage };
  struct Case {
    const char* name;
    Record record;
    bool system, desired, force;
    std::vector<bool> calls;
    bool effective;
    // Unchanged covers two outcomes: a file with its earlier bytes, or, for a missing record,
    // still no file.
    const char* record_after;  // nullptr: unchanged
    bool ok;
  } cases[] = {
      {"missing record, system already on", kMissing, true, true, false, {}, true, "{\"requested\":true}", true},
      {"missing record, forced", kMissing, true, true, true, {true}, true, "{\"requested\":true}", true},
      {"missing record, system differs", kMissing, false, true, false, {true}, true, "{\"requested\":true}", true},
      {"user switched it off: not overruled", kTrue, false, true, false, {}, false, nullptr, true},
      {"retry forces it back", kTrue, false, true, true, {true}, true, "{\"requested\":true}", true},
      {"configuration turned off", kTrue, true, false, false, {false}, false, "{\"requested\":false}", true},
      {"request changed, system already matches", kFalse, true, true, false, {true}, true, "{\"requested\":true}",
       true},
      {"garbage record refuses", kGarbage, false, true, false, {}, false, nullptr, false},
      {"garbage record repaired by force", kGarbage, false, true, true, {true}, true, "{\"requested\":true}", true},
  };
  for (const Case& c : cases) {
    // A new directory and a new fake for each row, so no record or call carries over to the next
    // one.
    TestDir dir;
    FakeSystem sys;
    sys.enabled = c.system;
    LoginRegistration reg = sys.For(dir.path());
    // For kMissing this also yields the garbage text, but it is then neither written nor compared.
    std::string before = c.record == kTrue    ? "{\"requested\":true}"
                         : c.record == kFalse ? "{\"requested\":false}"
                                              : "{nope";
    if (c.record != kMissing) fsutil::testing::WriteFile(reg.Path(), before);
    auto [effective, st] = reg.Apply(c.desired, c.force);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : st.error().Text());
    EXPECT_EQ(effective, c.effective) << c.name;
    EXPECT_EQ(sys.calls, c.calls) << c.name;
    if (c.record_after != nullptr) {
      EXPECT_EQ(fsutil::testing::ReadFile(reg.Path()), c.record_after) << c.name;
      struct stat s {};
      ASSERT_EQ(::stat(reg.Path().c_str(), &s), 0);
      // The record is written with the default options, which must leave it readable and writable
      // by its owner alone. Rows that expect a rewrite check this even when a file was there
      // before.
      EXPECT_EQ(s.st_mode & 0777, 0600u) << c.name;
    } else if (c.record == kMissing) {
      EXPECT_FALSE(fs::exists(reg.Path())) << c.name;
    } else {
      EXPECT_EQ(fsutil::testing::ReadFile(reg.Path()), before) << c.name;
    }
    // Only the record itself is left in the profile, no temporary file.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // One entry if the record exists, none if it does not; a leftover from the atomic write would
    // raise the count.
    EXPECT_EQ(entries, fs::exists(reg.Path()) ? 1u : 0u) << c.name;
  }
}

// Three Apply calls on one registration: the system refuses, then accepts without effect, then
// complies. Only the third may create the record, because a record of true after the second would
// make a later unforced call return early with the login start still off.
TEST(LoginRegistration, ASystemThatRefusesOrWaitsLeavesTheRecordAlone) {
  TestDir dir;
  FakeSystem sys;
  sys.refuse = "login startup requires the default profile";
  LoginRegistration reg = sys.For(dir.path());
  auto [on, st] = reg.Apply(true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "login startup requires the default profile");
  EXPECT_FALSE(on);
  EXPECT_FALSE(fs::exists(reg.Path()));

  // From here the call itself succeeds but `enabled` stays false, so the error comes from reading
  // the state back.
  sys.refuse.reset();
  sys.approves = false;
  auto [waiting, st2] = reg.Apply(true, false);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "system login registration requires approval");
  EXPECT_FALSE(waiting);
  EXPECT_FALSE(fs::exists(reg.Path())) << "the next Apply tries again";
  sys.approves = true;
  auto [done, st3] = reg.Apply(true, false);
  EXPECT_TRUE(st3);
  EXPECT_TRUE(done);
  // One call for each Apply: neither failure was remembered as a request already made.
  EXPECT_EQ(sys.calls, (std::vector<bool>{true, true, true}));
}

// Follows one entry through its life: absent, written, switched off in two ways, removed and
// removed again. The config directory does not exist at first, so SetEnabled has to create it
// along with "autostart".
TEST(XdgAutostart, EntryIsWrittenWholeReadBackAndRemoved) {
  TestDir home;
  std::string config = home.path() + "/config";
  XdgAutostart entry(config, "/opt/kivo dir/bin/kivo-desktop");
  EXPECT_EQ(entry.Path(), config + "/autostart/kivo-desktop.desktop");
  EXPECT_FALSE(entry.Enabled());
  ASSERT_TRUE(entry.SetEnabled(true));
  EXPECT_TRUE(entry.Enabled());
  struct stat s {};
  ASSERT_EQ(::stat(entry.Path().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0644u);
  std::string text = fsutil::testing::ReadFile(entry.Path());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The space in the path stays inside the quotes, while the login argument follows outside them
  // as a separate word.
  EXPECT_NE(text.find("\nExec=\"/opt/kivo dir/bin/kivo-desktop\" --opened-at-login\n"), std::string::npos) << text;
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config + "/autostart")) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left beside the entry";

  // Switched off in the session's settings: present but not in force.
  fsutil::testing::WriteFile(entry.Path(), text + "Hidden=true\n");
  EXPECT_FALSE(entry.Enabled());
  // This text holds nothing but the one key, which shows that the value false alone is enough to
  // switch the entry off.
  fsutil::testing::WriteFile(entry.Path(), "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(entry.Enabled());

  ASSERT_TRUE(entry.SetEnabled(false));
  EXPECT_FALSE(fs::exists(entry.Path()));
  EXPECT_TRUE(entry.SetEnabled(false)) << "an absent entry is already off";
}

// The C++ literal escapes once more on top of the entry's own escaping. In the file itself a quote
// is preceded by two backslashes, one backslash becomes four, and "%" becomes "%%".
TEST(XdgAutostart, ProgramPathsAreQuotedAndLineBreaksRefused) {
  EXPECT_NE(XdgAutostart::EntryText("/a/b\"c$d`e\\f%g").find("\nExec=\"/a/b\\\\\"c\\\\$d\\\\`e\\\\\\\\f%%g\" --opened-at-login\n"),
            std::string::npos)
      << XdgAutostart::EntryText("/a/b\"c$d`e\\f%g");
  TestDir home;
  // Written as it stands, this path would put a "Hidden=false" line into the entry. The call has
  // to fail before a file appears.
  XdgAutostart entry(home.path(), "/tmp/x\nHidden=false");
  auto st = entry.SetEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "login entry: unusable program path");
  EXPECT_FALSE(fs::exists(entry.Path()));
}

// Both variables are set or removed for each row. Relative and empty XDG values must give the same
// result as an unset one, and with neither variable there is an error instead of a guessed path.
TEST(XdgAutostart, ConfigHomeFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},
      {"relative/conf", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, nullptr},
  };
  // Copied into strings, because a pointer from getenv may no longer be valid once setenv or
  // unsetenv has run. An empty optional stands for a variable that was not set.
  std::optional<std::string> saved_xdg, saved_home;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_xdg = v;
  if (const char* v = std::getenv("HOME")) saved_home = v;
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto got = XdgAutostart::ConfigHome();
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A variable that was absent at the start is removed again, not left as an empty string.
  saved_xdg ? ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace kivo::lifecycle
