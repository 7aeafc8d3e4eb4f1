// Building search documents from an item's parts.
#include "engine/search/documents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/search/html_text.h"
#include "engine/search/query.h"
#include "internal/fsutil/confined_root.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::search {

namespace {

std::string_view imageExtension(std::string_view mime) {
  static constexpr std::pair<std::string_view, std::string_view> kImages[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/gif", "gif"},   {"image/webp", "webp"},
      {"image/tiff", "tiff"}, {"image/heic", "heic"}, {"image/heif", "heif"},
  };
  for (const auto& [m, e] : kImages) {
    if (m == mime) return e;
  }
  return {};
}

std::string fileExtension(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return FoldText(name.substr(dot + 1));
}

// Up to `limit` + 1 bytes of the blob's "data" file; nullopt when it cannot
// be opened or read. `expect` sizes the buffer, so it is not regrown.
std::optional<std::string> readBlob(const std::string& history_dir, const std::string& blob, int64_t limit,
                                    int64_t expect) {
  auto root = fsutil::ConfinedRoot::Open(history_dir);
  if (!root) return std::nullopt;
  auto fd = root->OpenRead(blob + "/data");
  if (!fd) return std::nullopt;
  std::string out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  out.reserve(std::min(cap, static_cast<size_t>(std::max<int64_t>(expect, 0)) + 1));
  char buf[64 * 1024];
  while (out.size() < cap) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A stored part's bytes: inline, from its blob, or none.
std::optional<PartBytes> storedText(const store::HistoryPart& p, const std::string& history_dir, int64_t limit) {
  if (p.Inline) return PartBytes{std::string(p.Inline->begin(), p.Inline->end()), nullptr};
  if (p.Blob.empty()) return PartBytes{};
  auto data = readBlob(history_dir, p.Blob, limit, p.Size);
  if (!data) return std::nullopt;
  return PartBytes{std::move(*data), nullptr};
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether a stream gives exactly `size` bytes of valid UTF-8, checked a
// piece at a time without copying the pieces. A piece may cut a character:
// its start is carried into the next piece, whose first continuation bytes
// end it. A character never spans a cut made where one starts, so the
// pieces are valid exactly when the whole text is.
bool validStream(const PartBytes& s, int64_t size) {
  std::string carry;  // at most a few bytes
  int64_t n = 0;
  auto r = s.stream([&](std::string_view piece) -> Status {
    n += static_cast<int64_t>(piece.size());
    if (n > size) return Fail(Error::New("longer than declared"));
    size_t k = 0;
    while (k < piece.size() && k < 4 && continuation(static_cast<unsigned char>(piece[k]))) ++k;
    carry.append(piece.substr(0, k));
    piece.remove_prefix(k);
    if (piece.empty()) return Ok();
    if (!textutil::ValidUtf8(carry)) return Fail(Error::New("not UTF-8"));
    // Up to the start of the piece's last character (three continuation
    // bytes back at most; with four the check fails anyway).
    size_t lead = piece.size();
    while (lead > 0 && piece.size() - lead < 4 && continuation(static_cast<unsigned char>(piece[lead - 1]))) --lead;
    const size_t cut = lead > 0 && !continuation(static_cast<unsigned char>(piece[lead - 1])) ? lead - 1 : piece.size();
    if (!textutil::ValidUtf8(piece.substr(0, cut))) return Fail(Error::New("not UTF-8"));
    carry.assign(piece.substr(cut));
    return Ok();
  });
  return r && n == size && textutil::ValidUtf8(carry);
}

// The part's text, whole and valid, or nullopt; its bytes are asked for
// only when its size is within `limit`.
std::optional<PartBytes> partText(const store::HistoryPart& p, size_t index, const PartText& read, int64_t limit) {
  if (p.Size < 0 || p.Size > limit) return std::nullopt;
  std::optional<PartBytes> data = read(index, limit);
  if (!data) return std::nullopt;
  if (data->stream) {
    if (data->size != p.Size || !validStream(*data, p.Size)) return std::nullopt;
    return data;
  }
  if (static_cast<int64_t>(data->view().size()) != p.Size || !textutil::ValidUtf8(data->view())) {
    return std::nullopt;
  }
  return data;
}

// From this size a text's folded text is left to the store, which folds a
// large text as it reads it and never stores or holds it whole: folded
// here, it would be a second copy of the text in memory until the commit.
constexpr size_t kStoreFoldsBytes = size_t{1} << 20;

store::SearchDocument textDoc(std::string text) {
  store::SearchDocument d;
  if (text.size() < kStoreFoldsBytes) d.Folded = FoldText(text);
  d.Text = std::move(text);
  return d;
}

// A text part's document: its own text, the shared buffer it came in, or
// its stream.
store::SearchDocument textDoc(PartBytes text) {
  if (text.stream) {
    store::SearchDocument d;
    d.ReadBody = std::move(text.stream);
    d.StreamedSize = text.size;
    return d;
  }
  if (!text.shared) return textDoc(std::move(text.owned));
  store::SearchDocument d;
  if (text.shared->size() < kStoreFoldsBytes) d.Folded = FoldText(*text.shared);
  d.SharedText = std::move(text.shared);
  return d;
}

}  // namespace

void PrepareSearch(store::HistoryItem& item, const std::string& history_dir, int64_t budget) {
  PrepareSearch(
      item,
      [&](size_t i, int64_t limit) { return storedText(item.Parts[i], history_dir, limit); }, budget);
}

void PrepareSearch(store::HistoryItem& item, const PartText& read, int64_t budget) {
  item.SearchBudget = budget;
  item.SearchReady = true;
  bool has_plain = false;
  for (const auto& p : item.Parts) {
    if (p.Kind != "file" && p.MIME == "text/plain") has_plain = true;
  }
  for (size_t i = 0; i < item.Parts.size(); ++i) {
    const store::HistoryPart& p = item.Parts[i];
    if (p.Kind == "file") {
      store::SearchDocument d = textDoc(p.Name);
      d.Extension = fileExtension(p.Name);
      item.SearchDocs.push_back(std::move(d));
      continue;
    }
    if (auto ext = imageExtension(p.MIME); !ext.empty()) {
      store::SearchDocument d;
      d.Extension = std::string(ext);
      item.SearchDocs.push_back(std::move(d));
      continue;
    }
    if (p.MIME == "text/plain") {
      auto text = partText(p, i, read, kMaxPlainTextBytes);
      if (!text) {
        item.SearchReady = false;
        continue;
      }
      item.SearchDocs.push_back(textDoc(std::move(*text)));
      continue;
    }
    if (p.MIME == "text/html" && !has_plain) {
      auto html = partText(p, i, read, kMaxHtmlBytes);
      if (html && html->stream) html.reset();  // HTML is parsed whole, never streamed
      auto text = html ? HtmlSearchText(html->view()) : Result<std::string>(Fail(Error::New("unreadable")));
      if (!text) {
        item.SearchReady = false;
        continue;
      }
      item.SearchDocs.push_back(textDoc(std::move(*text)));
    }
  }
}

Status RepairSearch(store::Store& db, const std::string& history_dir, int64_t budget) {
  int64_t after = 0;
  for (;;) {
    // Items the budget refused are left out while it has no room for them:
    // they would only be read, rebuilt and refused again at every open.
    auto batch = db.search().SearchUnready(after, budget);
    if (!batch) return Fail(batch.error());
    if (batch->empty()) return Ok();
    for (auto& item : *batch) {
      item.SearchDocs.clear();
      PrepareSearch(item, history_dir, budget);
      if (auto r = db.search().RepairSearch(item.Seq, item.SearchDocs, item.SearchReady, budget); !r) {
        return Fail(r.error());
      }
      after = item.Seq;
    }
  }
}

}  // namespace kivo::engine::search
