// Content from the clipboard or other devices on its way to standard
// output. On a terminal, line feeds and tabs stay and every other control
// (carriage return, escape, C1 controls such as CSI) becomes U+FFFD, so a
// received text cannot move the cursor, rewrite earlier lines or change the
// terminal's settings; on a pipe or file the exact bytes are written.
//
// Thread-safety: a sink belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/localapi/transport.h"

namespace kivo::cli {

class StdoutSink final : public api::ByteSink {
 public:
  explicit StdoutSink(bool terminal) : terminal_(terminal) {}
  Status Write(std::string_view bytes) override;
  // Writes a lone trailing 0xC2 held back to check the next byte.
  void Finish();

 private:
  const bool terminal_;
  bool pending_c2_ = false;
};

// The whole-text form of StdoutSink's filter.
std::string ContentForTerminal(std::string_view text, bool terminal);

}  // namespace kivo::cli
