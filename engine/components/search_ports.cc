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

bool Textual(const CommitPart& p, const std::string& mime) {
  return p.kind != "file" && (mime == "text/plain" || mime == "text/html");
}

// A text part's bytes read through its stream, up to one byte past the
// largest text indexed (so a part that is too long stays unready).
std::optional<std::vector<uint8_t>> ReadText(const CommitPart& p) {
  if (!p.open || p.size < 0 || p.size > search::kMaxPlainTextBytes) return std::nullopt;
  auto r = p.open(runtime::Context::Background());
  if (!r) return std::nullopt;
  std::vector<uint8_t> out;
  const size_t cap = static_cast<size_t>(p.size) + 1;
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < cap) {
    auto n = (*r)->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), cap - out.size())));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

}  // namespace

history::PreparedSearch SearchDocs::PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) {
  // The item as the search component reads it: text parts carry their
  // bytes inline here (whatever the commit stores), so documents are made
  // once, at commit, and never from a blob half written.
  store::HistoryItem item;
  item.Parts.reserve(parts.size());
  for (const auto& p : parts) {
    store::HistoryPart sp;
    sp.Kind = p.kind == "file" ? "file" : "rep";
    sp.MIME = p.kind == "file" ? p.mime : IndexedMime(p.mime);
    sp.Name = p.name;
    sp.Size = p.size;
    if (Textual(p, sp.MIME)) {
      if (p.bytes) {
        sp.Inline = store::Bytes(p.bytes->begin(), p.bytes->end());
      } else if (auto b = ReadText(p)) {
        sp.Inline = std::move(*b);
      }
    }
    item.Parts.push_back(std::move(sp));
  }
  search::PrepareSearch(item, dir_, budget);
  return history::PreparedSearch{std::move(item.SearchDocs), item.SearchReady};
}

Status SearchDocs::RepairSearch(int64_t budget) {
  if (db_ == nullptr) return Ok();
  return search::RepairSearch(*db_, dir_, budget);
}

}  // namespace kivo::engine::components
