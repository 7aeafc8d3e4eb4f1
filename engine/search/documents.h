// The search documents of a history item, and the repair of items whose
// documents are missing or incomplete.
//
// Each part yields at most one document: a file part its name (with the
// name's extension), an image its extension, plain text its text, and HTML
// its visible text when the item has no plain text. Text comes from the
// part's inline bytes or from its blob file, read with a bounded reader;
// a text part that cannot be read whole and valid (too large, missing,
// shorter or longer than declared, not UTF-8, HTML that does not parse)
// leaves the item unready, and the repair at the next open tries again.
//
// Thread-safety: PrepareSearch is a pure function of its item and the
// files; RepairSearch writes through the store's main handle and is meant
// for the thread that opens the history, before calls are served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "internal/store/records.h"
#include "internal/store/store.h"

namespace kivo::engine::search {

// The largest search budget, and the largest texts indexed.
inline constexpr int64_t kMaxSearchBudget = int64_t{2147483648};
inline constexpr int64_t kMaxPlainTextBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxHtmlBytes = int64_t{4} << 20;

// Sets `item`'s SearchBudget and SearchReady and appends its documents.
// `history_dir` holds the blob directories named by the parts.
void PrepareSearch(store::HistoryItem& item, const std::string& history_dir, int64_t budget);

// The bytes of a text part, read once: read for the document (moved into
// it), or a buffer their owner keeps and shares (the document refers to
// it). Either way a large text is not copied again. A large plain text
// kept in a file may instead come as a stream of its `size` bytes
// (store::SearchDocument::ReadBody), read a piece at a time: here to check
// it, and by the store as it writes the document.
struct PartBytes {
  std::string owned;
  std::shared_ptr<const std::string> shared;  // when set, `owned` is empty
  std::function<Status(const store::SearchDocument::BodyPiece&)> stream;  // when set, both are empty
  int64_t size = 0;                                                       // the stream's

  std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
};

// From this size a plain text kept in a file is better streamed than read:
// its document then never holds it whole (the store folds such a text
// itself, see documents.cc).
inline constexpr int64_t kStreamedTextBytes = int64_t{1} << 20;

// A text part's bytes (at most `limit` + 1 of them), or nullopt when they
// cannot be read.
using PartText = std::function<std::optional<PartBytes>(size_t part, int64_t limit)>;

// The same for parts whose bytes are not in `item`: the text of
// item.Parts[i] is text(i, limit), asked once and only for a text part
// that is indexed; a stream only for a "text/plain" one.
void PrepareSearch(store::HistoryItem& item, const PartText& text, int64_t budget);

// Rebuilds the documents of every unready item, oldest first, except those
// the budget refused while it still has no room for them; the first
// database error ends it.
Status RepairSearch(store::Store& db, const std::string& history_dir, int64_t budget);

}  // namespace kivo::engine::search
