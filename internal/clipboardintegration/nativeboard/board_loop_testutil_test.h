// The clipboard loop over a real desktop board, as the service runs it
// (through the tracked board), with the in-memory engine of the loop's own
// tests: what a copy on a real clipboard makes the loop store, send, log
// and show.
#pragma once

#include <string>
#include <vector>

#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/clipboardintegration/tracked.h"

namespace kivo::nativeboard::testing {

struct BoardLoop {
  explicit BoardLoop(clipboardintegration::Board& b) : tracked(b), clipboard(Make(this)) {}
  static clipboardintegration::Options Make(BoardLoop* self) {
    clipboardintegration::Options o;
    o.engine = &self->engine;
    o.board = &self->tracked;
    o.stage = clipboardintegration::testing::MemoryStager();
    o.logf = [self](const std::string& line) { self->log.push_back(line); };
    return o;
  }
  // Every representation the engine was handed, of every import.
  std::vector<std::string> Stored(const std::string& mime) const {
    std::vector<std::string> out;
    for (const auto& [id, c] : engine.contents) {
      for (size_t i = 0; i < c.parts.size(); ++i) {
        if (c.parts[i].MIME == mime) out.push_back(c.bytes[i]);
      }
    }
    return out;
  }

  clipboardintegration::testing::FakeEngine engine;
  clipboardintegration::TrackedBoard tracked;
  std::vector<std::string> log;
  clipboardintegration::Clipboard clipboard;
};

}  // namespace kivo::nativeboard::testing
