/*
 * Copies content to standard output, replacing control characters when the output is a terminal.
 * The sink and the whole-text function share Filter, which holds back a 0xC2 until the next byte
 * shows whether the two form a C1 control. Finish must therefore follow the last Write, or a
 * trailing 0xC2 is lost.
 */
#include "app/service/cmd/kivo/content_sink.h"

#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Filters `bytes` into `out`; `pending_c2` carries a 0xC2 lead byte across
// calls so a C1 control split between two writes is still caught.
void Filter(std::string_view bytes, bool& pending_c2, std::string& out) {
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pending_c2) {
      pending_c2 = false;
      if (c >= 0x80 && c <= 0x9F) {
        out += kReplacement;
        continue;
      }
      // Not a C1 control, so the held byte goes out and c still passes the checks below: C2 A9 is
      // kept, while C2 1B becomes C2 and a replacement.
      out.push_back('\xC2');
    }
    if (c == 0xC2) {
      pending_c2 = true;
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += kReplacement;
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

Status StdoutSink::Write(std::string_view bytes) {
  if (!terminal_) {
    cli::Write(stdout, bytes);
    return Ok();
  }
  std::string out;
  out.reserve(bytes.size());
  Filter(bytes, pending_c2_, out);
  cli::Write(stdout, out);
  return Ok();
}

void StdoutSink::Finish() {
  if (pending_c2_) cli::Write(stdout, "\xC2");
  pending_c2_ = false;
}

std::string ContentForTerminal(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  Filter(text, pending, out);
  if (pending) out.push_back('\xC2');
  return out;
}

}  // namespace kivo::cli
