#include "internal/v1migration/run.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/runtime/clock.h"
#include "internal/v1migration/batch_store.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/preferences.h"
#include "internal/v1migration/shortcuts.h"
#include "internal/v1migration/tag_layout.h"
#include "internal/v1migration/walk_ahead.h"

namespace kivo::v1migration {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

std::string CodeOf(const Error& e) {
  const Error* c = e.FindCoded();
  return c == nullptr ? "" : c->code();
}

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The engine's reader over one part; refuses to go on once the run's
// context has ended.
class ImportReader final : public engine::PartByteReader {
 public:
  ImportReader(std::unique_ptr<PartReader> r, const runtime::Context& ctx) : r_(std::move(r)), ctx_(ctx) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (auto e = ctx_.Err()) return Fail(*e);
    return r_->Read(out);
  }

 private:
  std::unique_ptr<PartReader> r_;
  runtime::Context ctx_;
};

Result<std::unique_ptr<engine::Engine>> OpenEngine(const runtime::Context& ctx, const std::string& target) {
  engine::Options o;
  o.data_dir = target;
  o.migration_mode = true;
  engine::NewSeams seams;
  seams.slots.content = engine::components::NewRealContentSlot(runtime::SystemClock());
  return engine::Engine::New(ctx, std::move(o), std::move(seams));
}

// SHA-256 of everything a reader gives, through one buffer.
Result<cryptoutil::Digest> DigestOf(const runtime::Context& ctx, const std::function<Result<size_t>(std::span<uint8_t>)>& read,
                                    std::span<uint8_t> buf) {
  cryptoutil::Sha256Stream h;
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto n = read(buf);
    if (!n) return Fail(kErrContentMissing);
    if (*n == 0) return h.Finish();
    h.Update(buf.first(*n));
  }
}

// Compares the stored item and its content, leased from the same read
// (`handle`), with the record. The lease is released on every way out.
Status VerifyRecord(const runtime::Context& ctx, engine::Engine& eng, const engine::HistoryItem& item,
                    const engine::ContentHandle& stored_content, const Record& rec) {
  const engine::ContentHandle* handle = &stored_content;
  struct Release {
    engine::Engine& e;
    std::string lease;
    ~Release() { (void)e.ReleaseContent(runtime::Context::Background(), lease); }
  } release{eng, handle->lease_id};
  auto tags = SortedUnique(rec.tags);
  if (item.created_at_ms != rec.created_at_ms || (item.revision == 1 && item.updated_at_ms != rec.updated_at_ms) ||
      item.tags != tags) {
    return Fail(kErrContentMissing);
  }
  std::vector<const Part*> parts;
  for (const auto& p : rec.parts) parts.push_back(&p);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part* a, const Part* b) { return a->name.empty() && !b->name.empty(); });
  const auto& descs = handle->content.parts;
  if (descs.size() != parts.size()) return Fail(kErrContentMissing);
  SecretBytes buf(kCopyBuffer);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (descs[i].size != parts[i]->size || descs[i].mime != parts[i]->mime) return Fail(kErrContentMissing);
    auto mine = parts[i]->Open();
    if (!mine) return Fail(mine.error());
    auto want = DigestOf(ctx, [&](std::span<uint8_t> b) { return (*mine)->Read(b); }, buf.span());
    mine->reset();
    if (!want) return Fail(ctx.Err() ? *ctx.Err() : want.error());
    auto stored = eng.ReadContent(ctx, handle->lease_id, i);
    if (!stored) return Fail(stored.error());
    auto got = DigestOf(ctx, [&](std::span<uint8_t> b) { return (*stored)->Read(b); }, buf.span());
    if (!got) return Fail(ctx.Err() ? *ctx.Err() : got.error());
    if (*want != *got) return Fail(kErrContentMissing);
  }
  return Ok();
}

Result<engine::HistoryImportRequest> ImportRequest(const Record& rec, const std::string& source_id,
                                                   const runtime::Context& ctx) {
  engine::HistoryImportRequest req;
  req.source = source_id;
  req.record_id = rec.id;
  req.created_at_ms = rec.created_at_ms;
  req.updated_at_ms = rec.updated_at_ms;
  req.tags = rec.tags;
  for (const auto& p : rec.parts) {
    // Open now, so that a part that cannot open fails the record before
    // the engine starts storing it.
    auto r = p.Open();
    if (!r) return Fail(r.error());
    auto shared = std::make_shared<std::unique_ptr<PartReader>>(std::move(*r));
    // GCC 12 at -O2 takes the part's fields, read below, for an access past
    // `in` (-Warray-bounds); `p` and `in` are distinct objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    engine::ImportInput in;
    in.mime = p.mime;
    in.name = p.name;
    in.size = p.size;
    in.open = [shared, &p, ctx](const runtime::Context&) -> Result<std::unique_ptr<engine::PartByteReader>> {
      std::unique_ptr<PartReader> reader = std::move(*shared);
      if (!reader) {
        auto again = p.Open();  // a second read of the same part
        if (!again) return Fail(again.error());
        reader = std::move(*again);
      }
      return std::unique_ptr<engine::PartByteReader>(new ImportReader(std::move(reader), ctx));
    };
#pragma GCC diagnostic pop
    (p.name.empty() ? req.representations : req.files).push_back(std::move(in));
  }
  return req;
}

// One run: the report it fills, the target's engine (none on a dry run)
// and the import pass's batch storer, shared by the run's steps. A step
// that fails leaves the run to close the engine and answer the error.
class Migration {
 public:
  Migration(Source& source, const runtime::Context& ctx, std::string target, bool dry_run, const ProgressFn& progress)
      : source_(source), ctx_(ctx), target_(std::move(target)), dry_run_(dry_run), progress_(progress) {
    rep_.status = "failed";
  }

  RunResult Go() {
    if (auto st = ReadLegacySettings(); !st) return Failed(st);
    if (!dry_run_) {
      if (auto st = OpenTarget(); !st) return Failed(st);
    }
    if (auto st = ImportPass(); !st) return Stopped(st);
    if (!dry_run_) {
      if (auto st = ImportSettingsAndReopen(); !st) return Failed(st);
      if (auto st = VerifyPass(); !st) return Stopped(st);
    }
    SettleStatus();
    (void)CloseEngine();
    return std::move(res_);
  }

 private:
  using Indexing = engine::HistoryOps::ImportIndexing;

  RunResult Failed(Status st) {
    (void)CloseEngine();
    res_.error = std::move(st);
    return std::move(res_);
  }

  // A pass over the records that stops early was cancelled or failed.
  RunResult Stopped(Status st) {
    if (ctx_.Done()) rep_.status = "cancelled";
    return Failed(std::move(st));
  }

  // The import session leaves the full-text index of what it stored to the
  // verify session, which builds it on the store's thread while it reads
  // the records back; a run that ends before verifying builds it at close.
  Status CloseEngine(Indexing indexing = Indexing::kWithImport) {
    if (!eng_) return Ok();
    (void)eng_->SetHistoryImportIndexing(runtime::Context::Background(), indexing);
    auto st = eng_->Close(runtime::Context::Background());
    eng_.reset();
    return st;
  }

  Status ReopenEngine() {
    auto e = OpenEngine(ctx_, target_);
    if (!e) return Fail(e.error());
    eng_ = std::move(*e);
    return Ok();
  }

  void ReportProgress(const char* stage, int64_t n) {
    if (progress_) progress_(Progress{stage, n, rep_.total});
  }

  // The source is read ahead on a thread of its own, so that decoding the
  // next records overlaps storing (and later verifying) the last ones.
  Status Walk(const Source::WalkFn& step) {
    return WalkAhead([&](const Source::WalkFn& queue) { return source_.Walk(ctx_, queue); }, step);
  }

  Status ReadLegacySettings() {
    auto total = source_.Count();
    if (!total) return Fail(total.error());
    rep_.total = *total;
    rep_.tags = int64_t(source_.tags().size());
    prefs_ = ReadLegacyPreferences(source_.root(), source_.favorite_column(), rep_);
    if (auto layout = ReadTagLayout(source_.root(), source_.tags()); !layout) {
      ++rep_.color_failures;
    } else {
      colors_ = std::move(layout->colors);
      if (layout->sidebar) prefs_.sidebar = std::move(*layout->sidebar);
    }
    return Ok();
  }

  Status OpenTarget() {
    if (auto v = ValidateDirectories(source_.root(), target_); !v) return v;
    auto canon = CanonicalDirectory(target_);
    if (!canon) return Fail(canon.error());
    target_ = *canon;
    if (auto e = ReopenEngine(); !e) return e;
    std::vector<std::string> names;
    for (const auto& [id, name] : source_.tags()) names.push_back(name);
    if (auto t = eng_->ImportHistoryTags(ctx_, SortedUnique(std::move(names))); !t) return Fail(t.error());
    if (auto t = eng_->SetHistoryImportIndexing(ctx_, Indexing::kLater); !t) return Fail(t.error());
    // The favourites exclusion goes first, so that it already holds for
    // the history being imported.
    if (prefs_.favorites_exclusion) {
      LegacyPreferences only;
      only.favorites_exclusion = prefs_.favorites_exclusion;
      ImportPreferences(ctx_, target_, {}, rep_, only);
      prefs_.favorites_exclusion.reset();
    }
    return Ok();
  }

  // Staged records (their content stored, their rows waiting) are stored
  // in batches, one transaction each, on a thread of their own while the
  // next ones are staged. A record counts as imported once its batch is
  // committed. Storing reads nothing more from the source: a cancelled run
  // still stores what it staged.
  Status ImportPass() {
    if (!dry_run_) {
      storer_.emplace([this] { return eng_->StoreStagedHistoryImports(runtime::Context::Background()); },
                      BatchLimits{});
    }
    n_ = 0;
    Status walked = Walk([this](Record& rec, const Status& read) { return ImportRecord(rec, read); });
    // What was staged before the walk stopped (a cancelled run too) is read
    // whole already: it is stored.
    if (auto st = FinishStoring(); !st && walked) walked = st;
    return walked;
  }

  Status FinishStoring() {
    if (!storer_) return Ok();
    Status st = storer_->Finish();
    // Every stored record is counted before a failure that ends the run is
    // answered.
    rep_.imported += storer_->imported();
    rep_.failed += storer_->failed();
    storer_.reset();
    return st;
  }

  Status ImportRecord(const Record& rec, const Status& read) {
    if (storer_) {
      if (auto f = storer_->Fatal(); !f) return f;
    }
    ReportProgress("import", ++n_);
    rep_.missing_parts += rec.missing_parts;
    rep_.unsupported_tags += rec.unsupported_tags;
    if (!read) {
      if (read.error().Is(kErrDamagedTags)) ++rep_.tag_failures;
      ++rep_.failed;
      return Ok();
    }
    if (dry_run_) return ReadThrough(rec);
    auto found = eng_->LookupHistoryImport(ctx_, source_.ID(), rec.id);
    if (!found) return Fail(found.error());
    if (*found) {
      ++rep_.skipped;
      return RepairTags(rec, **found);
    }
    return StageRecord(rec);
  }

  // A dry run reads every part of the record to its end: a record is
  // recoverable when all of them can be read.
  Status ReadThrough(const Record& rec) {
    SecretBytes buf(kCopyBuffer);
    for (const auto& p : rec.parts) {
      auto r = p.Open();
      if (!r) {
        ++rep_.failed;
        return Ok();
      }
      for (;;) {
        if (auto e = ctx_.Err()) return Fail(*e);
        auto got = (*r)->Read(buf.span());
        if (!got) {
          ++rep_.failed;
          return Ok();
        }
        if (*got == 0) break;
      }
    }
    ++rep_.recoverable;
    return Ok();
  }

  // A record imported by an earlier run gains the tags it has since been
  // given, unless the item has been changed here since.
  Status RepairTags(const Record& rec, const std::string& id) {
    auto item = eng_->GetItem(ctx_, id);
    if (!item) return CodeOf(item.error()) == engine::kNotFound ? Ok() : Status(Fail(item.error()));
    bool all = std::all_of(rec.tags.begin(), rec.tags.end(), [&](const std::string& t) {
      return std::find(item->tags.begin(), item->tags.end(), t) != item->tags.end();
    });
    if (all) return Ok();
    if (item->revision != 1) {
      ++rep_.tag_repairs_skipped;
      return Ok();
    }
    std::vector<std::string> merged = item->tags;
    merged.insert(merged.end(), rec.tags.begin(), rec.tags.end());
    engine::UpdateItemRequest up;
    up.id = id;
    up.expected_revision = 1;
    up.tags = SortedUnique(std::move(merged));
    if (auto u = eng_->UpdateItem(ctx_, up); !u) return Fail(u.error());
    ++rep_.tags_repaired;
    return Ok();
  }

  Status StageRecord(const Record& rec) {
    auto req = ImportRequest(rec, source_.ID(), ctx_);
    if (!req) {
      ++rep_.failed;
      return Ok();
    }
    auto imported = eng_->StageHistoryImport(ctx_, *req);
    if (!imported) {
      if (auto e = ctx_.Err()) return Fail(*e);
      if (EndsTheRun(imported.error())) return Fail(imported.error());
      ++rep_.failed;
      return Ok();
    }
    if (imported->already_imported) {
      ++rep_.skipped;
      return Ok();
    }
    int64_t bytes = 0;
    for (const auto& p : rec.parts) bytes += p.size;
    storer_->Staged(bytes);
    return Ok();
  }

  // Shortcuts and preferences follow the history; the engine is then
  // opened afresh, so that what is verified is what the store kept.
  Status ImportSettingsAndReopen() {
    if (!ImportShortcuts(source_.root(), target_, rep_)) ++rep_.preference_failures;
    ImportPreferences(ctx_, target_, colors_, rep_, prefs_);
    if (auto c = CloseEngine(Indexing::kLater); !c) return c;
    if (auto e = ReopenEngine(); !e) return e;
    if (auto t = eng_->SetHistoryImportIndexing(ctx_, Indexing::kBackground); !t) return Fail(t.error());
    return Ok();
  }

  Status VerifyPass() {
    n_ = 0;
    return Walk([this](Record& rec, const Status& read) { return VerifyOne(rec, read); });
  }

  Status VerifyOne(const Record& rec, const Status& read) {
    ReportProgress("verify", ++n_);
    auto found = eng_->LookupHistoryImport(ctx_, source_.ID(), rec.id);
    if (!found) return Fail(found.error());
    if (!*found) return Ok();
    if (!read) {
      ++rep_.verification_failed;
      return Ok();
    }
    // One read of the item gives the tag check, the verification and the
    // content's lease. Where the content cannot be leased the item alone
    // is read again, so that its tags are still compared.
    engine::HistoryItem item;
    auto handle = eng_->RetainHistoryItemContent(ctx_, **found, item);
    Status v = Ok();
    if (handle) {
      if (item.tags != SortedUnique(rec.tags)) ++rep_.tag_mismatches;
      v = VerifyRecord(ctx_, *eng_, item, *handle, rec);
    } else {
      auto got = eng_->GetItem(ctx_, **found);
      if (got && got->tags != SortedUnique(rec.tags)) ++rep_.tag_mismatches;
      v = Fail(got ? handle.error() : got.error());
    }
    if (v) {
      ++rep_.verified;
    } else {
      if (auto err = ctx_.Err()) return Fail(*err);
      ++rep_.verification_failed;
    }
    return Ok();
  }

  void SettleStatus() {
    rep_.status = "complete";
    if (rep_.failed > 0 || rep_.missing_parts > 0 || rep_.verification_failed > 0 || rep_.unsupported_tags > 0 ||
        rep_.tag_repairs_skipped > 0 || rep_.color_failures > 0 || rep_.colors_missing > 0 ||
        rep_.preference_failures > 0) {
      rep_.status = "partial";
    }
    if (dry_run_ && rep_.status == "complete") rep_.status = "ready";
  }

  Source& source_;
  const runtime::Context& ctx_;
  std::string target_;
  const bool dry_run_;
  const ProgressFn& progress_;
  RunResult res_;
  Report& rep_ = res_.report;
  std::map<std::string, std::string> colors_;
  LegacyPreferences prefs_;
  std::unique_ptr<engine::Engine> eng_;
  std::optional<BatchStorer> storer_;
  int64_t n_ = 0;  // records walked in the current pass
};

}  // namespace

RunResult Run(Source& source, const runtime::Context& ctx, const std::string& target, bool dry_run,
              const ProgressFn& progress) {
  return Migration(source, ctx, target, dry_run, progress).Go();
}

}  // namespace kivo::v1migration
