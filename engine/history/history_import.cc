// Import of earlier-version history: one record at a time into rows and
// blobs, idempotent per (source, record id), in an offline migration
// session only. Imports never consult the storage budget: they neither
// reserve nor evict.
#include <algorithm>
#include <span>

#include "engine/history/history.h"
#include "engine/history/item.h"
#include "engine/tags.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/wire/clip_header.h"

namespace kivo::engine::history {
namespace {

// Counts representations and files together, so a record with neither and one with 4097 parts are
// both refused.
constexpr size_t kMaxImportParts = 4096;
// 4294967296 bytes; the shift is done in 64 bits because 4 << 30 does not fit a 32-bit int.
constexpr int64_t kMaxImportTotal = int64_t{4} << 30;
constexpr int64_t kMaxOriginalImage = int64_t{128} << 20;
constexpr int64_t kMaxRepresentation = int64_t{64} << 20;

// PNG is left out on purpose of the checks below: it gets the 64 MiB limit rather than 128 MiB,
// may be stored inline when small, and carries no content hash in its part's Version.
bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

// " Image/PNG\n" becomes "image/png". A parameter is not cut off, so "text/plain; charset=utf-8"
// later fails the exact match against the allowed types.
std::string TrimLower(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Error SizeMismatch() { return NewErr(kInvalidArgument, "the imported content does not match its declared size"); }

// Exactly `size` bytes, and then the end of the stream.
Result<std::vector<uint8_t>> ReadExactly(const runtime::Context& ctx, const ImportInput& in) {
  auto r = in.open(ctx);
  if (!r) return Fail(r.error());
  // The buffer is sized from the declared size before anything is read, so callers must bound that
  // size first; stageImport calls this only for 1 to kMaxInlineBytes bytes.
  std::vector<uint8_t> out(static_cast<size_t>(in.size));
  size_t got = 0;
  while (got < out.size()) {
    if (auto err = ctx.Err()) return Fail(CtxErr(*err));
    auto n = (*r)->Read(std::span<uint8_t>(out.data() + got, out.size() - got));
    if (!n) return Fail(n.error());
    // A read of zero bytes means the stream ended early. Shorter reads are normal and the loop
    // goes on from `got`.
    if (*n == 0) return Fail(SizeMismatch());
    got += *n;
  }
  // Asks for one byte past the declared size: with a size of 10, an 11-byte stream fills the
  // buffer and is only caught here.
  uint8_t extra = 0;
  auto n = (*r)->Read(std::span<uint8_t>(&extra, 1));
  if (!n) return Fail(n.error());
  if (*n != 0) return Fail(SizeMismatch());
  return out;
}

}  // namespace

// Checks everything that can be checked from the request alone before reading any content, then
// writes the parts. On success the caller owns the blobs named in the result and must either store
// the row or call dropStaged; on failure none are left for it to remove.
Result<History::StagedImport> History::stageImport(const runtime::Context& ctx, const HistoryImportRequest& req) {
  if (req.source.empty() || req.source.size() > 256 || req.record_id.empty() || req.record_id.size() > 256 ||
      req.created_at_ms < 0 || req.updated_at_ms < 0) {
    return Fail(NewErr(kInvalidArgument, "invalid history import metadata"));
  }
  StagedImport out;
  {
    auto seen = db_.history().LookupHistoryImport(req.source, req.record_id);
    if (!seen) return Fail(HistoryStoreErr(seen.error()));
    // A record already in the database answers with its first id before its parts are looked at,
    // so repeating an import reads no content and writes no blobs.
    if (*seen) {
      out.existing = **seen;
      return out;
    }

    auto tags = NormalizeTags(req.tags);
    if (!tags) return Fail(tags.error());
    const size_t nparts = req.representations.size() + req.files.size();
    if (nparts < 1 || nparts > kMaxImportParts) {
      return Fail(NewErr(kLimitExceeded, "invalid number of imported parts"));
    }
    store::HistoryItem row;
    row.ID = cryptoutil::RandHex(16);
    row.Kind = "text";
    row.OriginKind = "migration";
    row.CreatedMs = req.created_at_ms;
    // Keeps an item from being updated before it was created: created 500 with updated 0 is stored
    // as 500 and 500.
    row.UpdatedMs = std::max(req.created_at_ms, req.updated_at_ms);
    row.Tags = std::move(*tags);
    row.ImportSource = req.source;
    row.ImportRecord = req.record_id;

    // Normalized types, in the order of req.representations; the part loop below relies on
    // mimes[i] belonging to representation i.
    std::vector<std::string> mimes;
    for (const auto& r : req.representations) {
      std::string m = TrimLower(r.mime);
      static constexpr std::string_view kAllowed[] = {"text/plain", "text/html",  "image/png",
                                                      "image/tiff", "image/jpeg", "image/webp",
                                                      "image/gif",  "image/heic", "image/heif"};
      const bool known = std::find(std::begin(kAllowed), std::end(kAllowed), m) != std::end(kAllowed);
      const int64_t max = IsOriginalImage(m) ? kMaxOriginalImage : kMaxRepresentation;
      // Duplicates are compared after trimming and lowercasing, so "text/html" and " TEXT/HTML" in
      // one record are refused. An empty representation is refused too, while an empty file is
      // allowed.
      if (!known || std::find(mimes.begin(), mimes.end(), m) != mimes.end() || r.size < 1 || r.size > max ||
          !r.open) {
        return Fail(NewErr(kInvalidArgument, "invalid imported representation"));
      }
      // One image is enough to make the item an image, whatever text comes with it. The file loop
      // runs afterwards, so a record with any file ends as "files" even when it also holds an
      // image.
      if (m == "image/png" || IsOriginalImage(m)) row.Kind = "image";
      mimes.push_back(std::move(m));
    }
    for (const auto& f : req.files) {
      if (!f.open || f.file_source || f.name.empty() || f.name.size() > 255 || f.size < 0 || f.size > kMaxImportTotal) {
        return Fail(NewErr(kInvalidArgument, "invalid imported file"));
      }
      row.Kind = "files";
    }
    int64_t total = 0;
    // Needs no check inside the loop: types are distinct, so six original image types at 128 MiB
    // and three others at 64 MiB add up to 960 MiB at most.
    for (const auto& r : req.representations) total += r.size;
    for (const auto& f : req.files) {
      total += f.size;
      // Stops at the first sum over the limit. Each file is at most 4 GiB by now, so the sum stays
      // below about 8 GiB and cannot overflow however many files follow.
      if (total > kMaxImportTotal) break;
    }
    if (total > kMaxImportTotal) return Fail(NewErr(kLimitExceeded, "imported history is too large"));
    row.TotalBytes = total;

    // An alias of out.blobs: what to_blob records here is what the caller later flushes or
    // removes.
    std::vector<std::string>& written = out.blobs;
    // Every error return after the first blob write must go through this, or the blobs written so
    // far would stay behind without a row.
    auto fail = [&](Error e) -> Result<StagedImport> {
      for (const auto& b : written) blobs_->Remove(b);
      return Fail(std::move(e));
    };
    auto to_blob = [&](const ImportInput& in, std::string_view file, std::string* sha) -> Result<std::string> {
      CommitPart p;
      p.size = in.size;
      p.open = in.open;
      // Its directories are flushed with the rest of its batch, before the row.
      auto b = blobs_->Write(ctx, p, file, sha, BlobStore::Sync::kLater);
      if (!b) {
        if (b.error().code() == kUnavailable) {
          return Fail(NewErr(kUnavailable, "cannot persist imported content").WithCause(b.error()));
        }
        // The blob writer reports content that differs from its declared size as a changed source;
        // for an import that is a bad argument, the same error ReadExactly gives for inline parts.
        if (b.error().code() == kSourceChanged) return Fail(SizeMismatch());
        return Fail(b.error());
      }
      written.push_back(*b);
      return *b;
    };
    std::vector<CommitPart> search_parts;
    for (size_t i = 0; i < req.representations.size(); ++i) {
      if (auto err = ctx.Err()) return fail(CtxErr(*err));
      const auto& r = req.representations[i];
      store::HistoryPart sp;
      sp.Kind = "rep";
      sp.MIME = mimes[i];
      sp.Size = r.size;
      // Original images go to a blob even when they are small enough to be stored inline; their
      // hash is taken while the blob is written and kept as the part's Version.
      if (r.size <= kMaxInlineBytes && !IsOriginalImage(sp.MIME)) {
        auto bytes = ReadExactly(ctx, r);
        if (!bytes) return fail(bytes.error());
        CommitPart doc;
        doc.kind = "representation";
        doc.mime = sp.MIME;
        doc.size = r.size;
        doc.bytes = std::make_shared<const std::string>(bytes->begin(), bytes->end());
        // Only inline content and file names are handed to the search preparation; a
        // representation written to a blob is not among these parts.
        search_parts.push_back(std::move(doc));
        sp.Inline = std::move(*bytes);
      } else {
        std::string sha;
        auto b = to_blob(r, "data", IsOriginalImage(sp.MIME) ? &sha : nullptr);
        if (!b) return fail(b.error());
        sp.Blob = *b;
        sp.Version = sha;
      }
      row.Parts.push_back(std::move(sp));
    }
    for (const auto& f : req.files) {
      if (auto err = ctx.Err()) return fail(CtxErr(*err));
      store::HistoryPart sp;
      sp.Kind = "file";
      sp.MIME = f.mime.empty() ? "application/octet-stream" : f.mime;
      // The cleaned name is used for the row, for the file inside the blob and for search, so the
      // three agree.
      sp.Name = wire::SafeName(f.name);
      sp.Size = f.size;
      auto b = to_blob(f, sp.Name, nullptr);
      if (!b) return fail(b.error());
      sp.Blob = *b;
      CommitPart doc;
      doc.kind = "file";
      doc.name = sp.Name;
      doc.size = f.size;
      search_parts.push_back(std::move(doc));
      row.Parts.push_back(std::move(sp));
    }
    if (auto err = ctx.Err()) return fail(CtxErr(*err));
    // The text budget is the smaller of the history cap and 2147483648 bytes. Unlike a commit, it
    // leaves out BudgetLimit, so the user's storage limit does not shorten what is searchable.
    search_->PrepareRow(row, search_parts, std::min(cap_, kSearchBudgetCap));
    out.row = std::move(row);
  }
  return out;
}

// Leaves the blobs in place when the flush fails; the caller drops them.
Status History::syncStaged(const std::vector<std::string>& blobs) {
  if (auto s = blobs_->SyncWritten(blobs); !s) {
    return Fail(NewErr(kUnavailable, "cannot persist imported content").WithCause(s.error()));
  }
  return Ok();
}

// Only for imports whose row was not stored: a stored row would be left naming removed blobs.
void History::dropStaged(const StagedImport& s) {
  for (const auto& b : s.blobs) blobs_->Remove(b);
}

Result<HistoryImportResult> History::Import(const runtime::Context& ctx, const HistoryImportRequest& req) {
  if (!migration()) return Fail(NewErr(kInvalidState, "history import requires an offline migration session"));
  std::string id;
  {
    // Held from the lookup to the insert, so two Import calls for the same record cannot both find
    // it missing and both store it.
    base::MutexLock l(mu_);
    auto st = stageImport(ctx, req);
    if (!st) return Fail(st.error());
    if (!st->existing.empty()) return HistoryImportResult{st->existing, true};
    // The flush comes before the insert, so a row that survives a crash does not name a blob that
    // was lost.
    if (auto s = syncStaged(st->blobs); !s) {
      dropStaged(*st);
      return Fail(s.error());
    }
    auto ins = db_.history().InsertHistoryDedup(st->row, std::nullopt);
    if (!ins) {
      dropStaged(*st);
      return Fail(HistoryStoreErr(ins.error()));
    }
    refreshBytes();
    id = st->row.ID;
  }
  publish({id});
  return HistoryImportResult{id, false};
}

Result<HistoryImportResult> History::StageImport(const runtime::Context& ctx, const HistoryImportRequest& req) {
  if (!migration()) return Fail(NewErr(kInvalidState, "history import requires an offline migration session"));
  base::MutexLock l(mu_);
  // A record named twice before its batch is stored is kept once; the
  // later mention answers as already imported.
  for (const auto& p : staged_) {
    if (p.row.ImportSource == req.source && p.row.ImportRecord == req.record_id) {
      return HistoryImportResult{p.row.ID, true};
    }
  }
  // A record moves from staged_ to storing_ under mu_, and leaves storing_ only after its row is
  // committed or refused. Checking both lists and then the database therefore leaves no moment in
  // which a record on its way to being stored looks new.
  for (const auto& p : storing_) {
    if (p.source == req.source && p.record == req.record_id) return HistoryImportResult{p.id, true};
  }
  auto st = stageImport(ctx, req);
  if (!st) return Fail(st.error());
  if (!st->existing.empty()) return HistoryImportResult{st->existing, true};
  // The id is final although the row is not stored yet; whether it was stored is told by
  // StoreStagedImports.
  HistoryImportResult out{st->row.ID, false};
  staged_.push_back(std::move(*st));
  return out;
}

// Returns one status per staged record, in the order they were staged. A failure covers the whole
// batch only when the flush fails; otherwise it belongs to the single row.
std::vector<Status> History::StoreStagedImports() {
  base::MutexLock store(store_mu_);
  std::vector<StagedImport> staged;
  {
    base::MutexLock l(mu_);
    staged = std::move(staged_);
    // A moved-from vector has no promised contents; clearing it makes sure the next batch starts
    // empty.
    staged_.clear();
    for (const auto& s : staged) storing_.push_back({s.row.ImportSource, s.row.ImportRecord, s.row.ID});
  }
  std::vector<Status> out;
  if (staged.empty()) return out;
  // Whatever happens below, the batch's records stop answering from memory
  // once their rows are committed or refused.
  struct Stored {
    // Declared after the store_mu_ lock, so it is destroyed before that lock is released. Clearing
    // the whole list is right only because of this: no other batch can have added its records yet.
    History& h;
    ~Stored() {
      base::MutexLock l(h.mu_);
      h.storing_.clear();
    }
  } stored{*this};
  std::vector<store::HistoryItem> rows;
  rows.reserve(staged.size());
  // No row may name a blob whose directories could still lose it: when
  // they cannot be flushed the whole batch is refused.
  std::vector<std::string> blobs;
  for (const auto& s : staged) blobs.insert(blobs.end(), s.blobs.begin(), s.blobs.end());
  if (auto s = syncStaged(blobs); !s) {
    for (const auto& st : staged) dropStaged(st);
    out.assign(staged.size(), s);
    return out;
  }
  // Only the rows are moved out; staged[k].blobs stays valid and lines up with rows[k] for the
  // removal below.
  for (auto& s : staged) rows.push_back(std::move(s.row));
  out.assign(rows.size(), Ok());
  // The full-text index of imported rows is built beside the import, on
  // the store's own thread: it costs more than the rest of the import.
  if (auto ins = db_.history().InsertHistoryBatch(rows, store::History::Indexing::kInBackground); !ins) {
    // The batch is undone whole. Each row is tried once more on its own,
    // so that only a row the store refuses is lost, with its own error.
    for (size_t k = 0; k < rows.size(); ++k) {
      auto one = db_.history().InsertHistoryDedup(rows[k], std::nullopt);
      if (one) continue;
      for (const auto& b : staged[k].blobs) blobs_->Remove(b);
      out[k] = Fail(HistoryStoreErr(one.error()));
    }
  }
  refreshBytes();
  std::vector<std::string> ids;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (out[k]) ids.push_back(rows[k].ID);
  }
  if (!ids.empty()) publish(ids);
  return out;
}

History::~History() {
  // Staged records never stored leave no blobs behind.
  base::MutexLock l(mu_);
  // The body runs before any member is destroyed, so blobs_ is still there to remove them.
  for (const auto& s : staged_) dropStaged(s);
}

Result<std::optional<std::string>> History::LookupImport(std::string_view source, std::string_view record) {
  // Sees stored rows only; a record still staged or being stored is not found here, though
  // StageImport would answer it as imported.
  auto r = db_.history().LookupHistoryImport(source, record);
  if (!r) return Fail(HistoryStoreErr(r.error()));
  return *r;
}

Status History::ImportTags(const std::vector<std::string>& tags) {
  if (!migration()) return Fail(NewErr(kInvalidState, "tag import requires an offline migration session"));
  auto n = NormalizeTags(tags);
  if (!n) return Fail(n.error());
  base::MutexLock l(mu_);
  if (auto s = db_.history().ImportHistoryTags(*n); !s) return Fail(HistoryStoreErr(s.error()));
  return Ok();
}

Result<std::vector<std::string>> History::ListTags() {
  auto r = db_.history().ListHistoryTags();
  if (!r) return Fail(HistoryStoreErr(r.error()));
  // The "favorite" tag may be stored like the others but is kept out of the list callers get.
  std::erase(*r, "favorite");
  return std::move(*r);
}

}  // namespace kivo::engine::history
