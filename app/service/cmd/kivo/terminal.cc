/*
 * Decides whether standard output and standard error may carry escape sequences, and builds the
 * strings written to them. Both flags start false, so output stays plain until InitTerminal has
 * run. Styled and ForTerminal never read the flags; the caller passes the decision in, as Note
 * does with StderrStyled.
 */
#include "app/service/cmd/kivo/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kivo::cli {
namespace {

bool g_stdout_styled = false;
bool g_stderr_styled = false;

}  // namespace

bool IsTerminalFd(int fd) { return ::isatty(fd) == 1; }

bool Interactive(int fd) {
  if (!IsTerminalFd(fd)) return false;
  const char* nc = std::getenv("NO_COLOR");
  if (nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not block styling; only the exact value "dumb" does.
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}

void InitTerminal() {
  g_stdout_styled = Interactive(STDOUT_FILENO);
  g_stderr_styled = Interactive(STDERR_FILENO);
}

bool StdoutStyled() { return g_stdout_styled; }
bool StderrStyled() { return g_stderr_styled; }
void SetStyledForTesting(bool out, bool err) {
  g_stdout_styled = out;
  g_stderr_styled = err;
}

std::string Styled(Style style, std::string_view text, bool on) {
  if (!on) return std::string(text);
  const char* open = "";
  switch (style) {
    case Style::kBold: open = "\x1b[1m"; break;
    case Style::kFaint: open = "\x1b[2m"; break;
    case Style::kAccent: open = "\x1b[36m"; break;
    case Style::kError: open = "\x1b[1;31m"; break;
    case Style::kSuccess: open = "\x1b[32m"; break;
  }
  std::string out = open;
  out.append(text);
  // The reset ends every attribute, so text styled inside other styled text also ends the outer
  // style.
  out += "\x1b[0m";
  return out;
}

std::string ForTerminal(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make UTF-8 bytes negative and so below 0x20.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) include CSI, which some terminals honour.
      out += "\xEF\xBF\xBD";
      // Skips the second byte, so the pair C2 9B yields one U+FFFD.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Write(std::FILE* f, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

void Note(std::string_view text) {
  std::string line = Styled(Style::kFaint, text, StderrStyled());
  // Added after the reset, so the style ends before the next line starts.
  line.push_back('\n');
  Write(stderr, line);
}

}  // namespace kivo::cli
