// The audit inspector's JSON view of a trace: the text (the record's
// fields in their order, empty optional ones and unlisted step metadata
// left out, HTML-sensitive characters escaped) and its cutting into
// blocks, of which the panel lays out only those that meet the window.
//
// Pure functions of their inputs.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/audit/audit.h"

namespace kivo::desktopui {

// The inspector's JSON view of a detail: two-space indent, the record's
// field order, empty optional fields left out, only the allow-listed step
// metadata, and "<", ">", "&", U+2028 and U+2029 escaped. Bytes that are
// not UTF-8 show as U+FFFD rather than failing the whole view.
std::string auditStructuredJSON(const AuditTraceDetail& d);

// The JSON view's text cut into blocks of at most `blockLines` lines, so
// the panel lays out only the blocks that meet the window while the whole
// text stays there to scroll to (and to copy).
struct auditJSONBlocks {
  std::string text;
  std::vector<std::string> blocks;
  std::vector<int> lines;  // lines of each block
};
auditJSONBlocks auditJSONBlocksOf(std::string text, size_t blockLines);
// The blocks worth building: those of heights `heights` (laid out one under
// the other from `top`) that meet [viewTop, viewBottom], with the heights
// the skipped blocks above and below take. An empty list gives first ==
// last == 0.
struct auditBlockRange {
  size_t first = 0, last = 0;  // [first, last)
  float before = 0, after = 0;
  bool operator==(const auditBlockRange&) const = default;
};
auditBlockRange auditVisibleBlocks(const std::vector<float>& heights, float top, float viewTop, float viewBottom);

}  // namespace kivo::desktopui
