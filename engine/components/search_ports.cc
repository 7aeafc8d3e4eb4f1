#include "engine/components/search_ports.h"

#include <cctype>

#include "engine/history/cursor.h"
#include "engine/search/documents.h"
#include "internal/store/store.h"

namespace kivo::engine::components {

std::string HistoryCursors::Seal(const search::CursorPayload& p) {
  history::History* h = hist_.load();
  if (h == nullptr) return {};
  return history::SealCursor(h->cursor_key(),
                             history::CursorPayload{p.SearchAfter, p.Inst, p.Key, p.Upper, p.After, p.AfterTime});
}

std::optional<search::CursorPayload> HistoryCursors::Open(std::string_view token) {
  history::History* h = hist_.load();
  if (h == nullptr) return std::nullopt;
  auto p = history::OpenCursor(h->cursor_key(), token);
  if (!p) return std::nullopt;
  return search::CursorPayload{p->search_after, p->inst, p->filter, p->upper, p->after, p->after_time};
}

namespace {

// The media type the search component indexes by: "text/plain" and
// "text/html" with no parameter but a UTF-8 charset are taken as the bare
// type (clipboards name plain text "text/plain;charset=utf-8"); any other
// value stays as it is.
std::string IndexedMime(const std::string& mime) {
  std::string lower;
  for (char c : mime) {
    if (c != ' ' && c != '\t') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view base : {"text/plain", "text/html"}) {
    if (lower == base || lower == std::string(base) + ";charset=utf-8" ||
        lower == std::string(base) + ";charset=\"utf-8\"") {
      return std::string(base);
    }
  }
  return mime;
}

// A streamed text part's bytes, up to one byte past `limit` (so a part that
// is too long stays unready), read into the string the document keeps.
std::optional<std::string> ReadText(const CommitPart& p, int64_t limit) {
  if (!p.open || p.size < 0 || p.size > limit) return std::nullopt;
  auto r = p.open(runtime::Context::Background());
  if (!r) return std::nullopt;
  std::string out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  out.reserve(static_cast<size_t>(p.size) + 1);
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < cap) {
    auto n = (*r)->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), cap - out.size())));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// A large plain text the content streams (a file it keeps): its document
// reads it from there a piece at a time, opening it again for each read
// (once to check it, once as the store writes it), and never holds it
// whole. The commit that writes the document runs while the content keeps
// the file.
search::PartBytes StreamOf(const CommitPart& p) {
  search::PartBytes out;
  out.size = p.size;
  out.stream = [open = p.open](const store::SearchDocument::BodyPiece& each) -> Status {
    auto r = open(runtime::Context::Background());
    if (!r) return Fail(r.error());
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = (*r)->Read(std::span<uint8_t>(buf));
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      if (auto e = each(std::string_view(reinterpret_cast<const char*>(buf.data()), *n)); !e) return e;
    }
  };
  return out;
}

}  // namespace

history::PreparedSearch SearchDocs::PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) {
  // The item as the search component reads it. Documents are made once, at
  // commit, from the parts as committed (never from a blob half written).
  // A text part the content holds in memory is indexed from that buffer,
  // shared, not copied; a streamed one is read once, into its document,
  // or from kStreamedTextBytes, when plain text, streamed to the store.
  store::HistoryItem item;
  item.Parts.reserve(parts.size());
  for (const auto& p : parts) {
    store::HistoryPart sp;
    sp.Kind = p.kind == "file" ? "file" : "rep";
    sp.MIME = p.kind == "file" ? p.mime : IndexedMime(p.mime);
    sp.Name = p.name;
    sp.Size = p.size;
    item.Parts.push_back(std::move(sp));
  }
  auto text = [&](size_t i, int64_t limit) -> std::optional<search::PartBytes> {
    const CommitPart& p = parts[i];
    // The content's own buffer: the document refers to it.
    if (p.bytes) return search::PartBytes{{}, p.bytes};
    if (p.open && p.size >= search::kStreamedTextBytes && p.size <= limit && IndexedMime(p.mime) == "text/plain") {
      return StreamOf(p);
    }
    // A part that cannot be read counts as empty: whole only when it says so.
    if (auto b = ReadText(p, limit)) return search::PartBytes{std::move(*b), nullptr};
    return search::PartBytes{};
  };
  search::PrepareSearch(item, text, budget);
  return history::PreparedSearch{std::move(item.SearchDocs), item.SearchReady};
}

Status SearchDocs::RepairSearch(int64_t budget) {
  if (db_ == nullptr) return Ok();
  return search::RepairSearch(*db_, dir_, budget);
}

}  // namespace kivo::engine::components
