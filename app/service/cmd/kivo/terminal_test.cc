/*
 * Checks the styling decision against a real pseudo-terminal and a pipe, then the exact bytes that
 * Styled and ForTerminal return. The environment is changed through a scoped guard, so cases do
 * not affect each other.
 */
#include "app/service/cmd/kivo/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>

namespace kivo::cli {
namespace {

// Sets or, for a null value, unsets a variable and puts the earlier state back on destruction. The
// name is kept as a pointer, so it must outlive the guard.
class EnvVar {
 public:
  EnvVar(const char* k, const char* v) : k_(k) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(k)) old_ = old;
    if (v) {
      setenv(k, v, 1);
    } else {
      unsetenv(k);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(k_, old_->c_str(), 1);
    } else {
      unsetenv(k_);
    }
  }

 private:
  const char* k_;
  std::optional<std::string> old_;
};

TEST(Terminal, StyledOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Case {
    const char* no_color;
    const char* term;
    bool tty_styled;
  } cases[] = {
      {nullptr, "xterm-256color", true}, {"", "xterm", true}, {"1", "xterm", false},
      {nullptr, "dumb", false},          {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    EnvVar nc("NO_COLOR", c.no_color);
    EnvVar t("TERM", c.term);
    EXPECT_EQ(Interactive(slave), c.tty_styled) << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-");
    // The pipe stays unstyled even in the cases where the terminal is styled.
    EXPECT_FALSE(Interactive(p[1]));
  }
  close(master);
  close(slave);
  close(p[0]);
  close(p[1]);
}

TEST(Terminal, StylesOnlyWhenOn) {
  EXPECT_EQ(Styled(Style::kError, "error:", false), "error:");
  EXPECT_EQ(Styled(Style::kError, "error:", true), "\x1b[1;31merror:\x1b[0m");
  EXPECT_EQ(Styled(Style::kSuccess, "✓", true), "\x1b[32m✓\x1b[0m");
}

TEST(Terminal, TextFromOtherDevicesLosesControlsOnlyOnATerminal) {
  // The literal is split after \x9b because the hex escape would otherwise take in the following
  // 2.
  std::string hostile = "Laptop\x1b]0;pwned\x07\r\n\xc2\x9b" "2J\tok";
  EXPECT_EQ(ForTerminal(hostile, false), hostile);
  std::string safe = ForTerminal(hostile, true);
  EXPECT_EQ(safe.find('\x1b'), std::string::npos);
  EXPECT_EQ(safe.find('\r'), std::string::npos);
  EXPECT_EQ(safe.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(safe.find("\tok"), std::string::npos);
  // ✓ is E2 9C 93: its 9C lies in the C1 range but does not follow C2, so it is kept.
  EXPECT_EQ(ForTerminal("Büro ✓", true), "Büro ✓");
}

}  // namespace
}  // namespace kivo::cli
