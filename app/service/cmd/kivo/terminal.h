// Terminal facts and text styles of kivo, decided once at start.
//
// A stream is "styled" when it is a terminal, NO_COLOR is unset or empty and
// TERM is not "dumb". Only styled streams get colours, bold and faint text
// and animations; everything else is written plain, byte for byte, so that
// piped output stays exact.
//
// Text that comes from other devices or the clipboard (device names, pending
// names, received text) is passed through ForTerminal before it reaches a
// styled... or any terminal stream: control characters there could move the
// cursor, rewrite earlier lines or change the terminal's settings.
//
// Thread-safety: InitTerminal runs once on the main thread before anything
// else; afterwards the flags are only read.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kivo::cli {

enum class Style { kBold, kFaint, kAccent, kError, kSuccess };

// True when `fd` is a terminal, NO_COLOR is empty or unset and TERM is not
// "dumb".
bool Interactive(int fd);
// True when `fd` is a terminal (colour settings aside).
bool IsTerminalFd(int fd);

// Computes the styled flags of standard output and standard error.
void InitTerminal();
bool StdoutStyled();
bool StderrStyled();
// Overrides the flags (tests of the styling of in-process output).
void SetStyledForTesting(bool out, bool err);

// `text` wrapped in the style's escape sequences when `on`, else unchanged.
std::string Styled(Style style, std::string_view text, bool on);

// A text from outside (other devices, clipboard) made safe for a terminal:
// C0 and C1 controls other than tab and DEL become U+FFFD when `terminal`;
// on a pipe the exact bytes are kept.
std::string ForTerminal(std::string_view text, bool terminal);

// Writes all of `text` to the stream (stdout/stderr), ignoring short writes.
void Write(std::FILE* f, std::string_view text);
// One note line on standard error, faint when standard error is styled.
void Note(std::string_view text);

}  // namespace kivo::cli
