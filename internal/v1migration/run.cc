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

}  // namespace

RunResult Run(Source& source, const runtime::Context& ctx, const std::string& target_in, bool dry_run,
              const ProgressFn& progress) {
  RunResult res;
  Report& rep = res.report;
  rep.status = "failed";
  auto fail = [&](Error e) {
    res.error = Fail(std::move(e));
    return res;
  };
  auto total = source.Count();
  if (!total) return fail(total.error());
  rep.total = *total;
  rep.tags = int64_t(source.tags().size());
  std::map<std::string, std::string> colors;
  LegacyPreferences prefs = ReadLegacyPreferences(source.root(), source.favorite_column(), rep);
  if (auto layout = ReadTagLayout(source.root(), source.tags()); !layout) {
    ++rep.color_failures;
  } else {
    colors = std::move(layout->colors);
    if (layout->sidebar) prefs.sidebar = std::move(*layout->sidebar);
  }

  std::unique_ptr<engine::Engine> eng;
  // The import session leaves the full-text index of what it stored to the
  // verify session, which builds it on the store's thread while it reads
  // the records back; a run that ends before verifying builds it at close.
  using Indexing = engine::HistoryOps::ImportIndexing;
  auto close_engine = [&](Indexing indexing = Indexing::kWithImport) -> Status {
    if (!eng) return Ok();
    (void)eng->SetHistoryImportIndexing(runtime::Context::Background(), indexing);
    auto st = eng->Close(runtime::Context::Background());
    eng.reset();
    return st;
  };
  std::string target = target_in;
  if (!dry_run) {
    if (auto v = ValidateDirectories(source.root(), target); !v) return fail(v.error());
    auto canon = CanonicalDirectory(target);
    if (!canon) return fail(canon.error());
    target = *canon;
    auto e = OpenEngine(ctx, target);
    if (!e) return fail(e.error());
    eng = std::move(*e);
    std::vector<std::string> names;
    for (const auto& [id, name] : source.tags()) names.push_back(name);
    names = SortedUnique(std::move(names));
    if (auto t = eng->ImportHistoryTags(ctx, names); !t) {
      (void)close_engine();
      return fail(t.error());
    }
    if (auto t = eng->SetHistoryImportIndexing(ctx, Indexing::kLater); !t) {
      (void)close_engine();
      return fail(t.error());
    }
    // The favourites exclusion goes first, so that it already holds for
    // the history being imported.
    if (prefs.favorites_exclusion) {
      LegacyPreferences only;
      only.favorites_exclusion = prefs.favorites_exclusion;
      ImportPreferences(ctx, target, {}, rep, only);
      prefs.favorites_exclusion.reset();
    }
  }

  auto report_progress = [&](const char* stage, int64_t n) {
    if (progress) progress(Progress{stage, n, rep.total});
  };
  const std::string& sid = source.ID();

  int64_t n = 0;
  // Staged records (their content stored, their rows waiting) are stored
  // in batches, one transaction each, on a thread of their own while the
  // next ones are staged. A record counts as imported once its batch is
  // committed. Storing reads nothing more from the source: a cancelled run
  // still stores what it staged.
  std::optional<BatchStorer> storer;
  if (!dry_run) {
    storer.emplace([&eng] { return eng->StoreStagedHistoryImports(runtime::Context::Background()); }, BatchLimits{});
  }
  auto finish_storing = [&]() -> Status {
    if (!storer) return Ok();
    Status st = storer->Finish();
    // Every stored record is counted before a failure that ends the run is
    // answered.
    rep.imported += storer->imported();
    rep.failed += storer->failed();
    storer.reset();
    return st;
  };
  auto import_step = [&](Record& rec, const Status& read) -> Status {
    if (storer) {
      if (auto f = storer->Fatal(); !f) return f;
    }
    report_progress("import", ++n);
    rep.missing_parts += rec.missing_parts;
    rep.unsupported_tags += rec.unsupported_tags;
    if (!read) {
      if (read.error().Is(kErrDamagedTags)) ++rep.tag_failures;
      ++rep.failed;
      return Ok();
    }
    if (dry_run) {
      SecretBytes buf(kCopyBuffer);
      for (const auto& p : rec.parts) {
        auto r = p.Open();
        if (!r) {
          ++rep.failed;
          return Ok();
        }
        for (;;) {
          if (auto e = ctx.Err()) return Fail(*e);
          auto got = (*r)->Read(buf.span());
          if (!got) {
            ++rep.failed;
            return Ok();
          }
          if (*got == 0) break;
        }
      }
      ++rep.recoverable;
      return Ok();
    }
    auto found = eng->LookupHistoryImport(ctx, sid, rec.id);
    if (!found) return Fail(found.error());
    if (*found) {
      ++rep.skipped;
      auto item = eng->GetItem(ctx, **found);
      if (!item) return CodeOf(item.error()) == engine::kNotFound ? Ok() : Status(Fail(item.error()));
      bool all = std::all_of(rec.tags.begin(), rec.tags.end(), [&](const std::string& t) {
        return std::find(item->tags.begin(), item->tags.end(), t) != item->tags.end();
      });
      if (all) return Ok();
      if (item->revision != 1) {
        ++rep.tag_repairs_skipped;
        return Ok();
      }
      std::vector<std::string> merged = item->tags;
      merged.insert(merged.end(), rec.tags.begin(), rec.tags.end());
      engine::UpdateItemRequest up;
      up.id = **found;
      up.expected_revision = 1;
      up.tags = SortedUnique(std::move(merged));
      if (auto u = eng->UpdateItem(ctx, up); !u) return Fail(u.error());
      ++rep.tags_repaired;
      return Ok();
    }
    auto req = ImportRequest(rec, sid, ctx);
    if (!req) {
      ++rep.failed;
      return Ok();
    }
    auto imported = eng->StageHistoryImport(ctx, *req);
    if (!imported) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (EndsTheRun(imported.error())) return Fail(imported.error());
      ++rep.failed;
      return Ok();
    }
    if (imported->already_imported) {
      ++rep.skipped;
      return Ok();
    }
    int64_t bytes = 0;
    for (const auto& p : rec.parts) bytes += p.size;
    storer->Staged(bytes);
    return Ok();
  };
  // The source is read ahead on a thread of its own, so that decoding the
  // next records overlaps storing (and later verifying) the last ones.
  auto walk = [&](const Source::WalkFn& step) {
    return WalkAhead([&](const Source::WalkFn& queue) { return source.Walk(ctx, queue); }, step);
  };
  Status walked = walk(import_step);
  // What was staged before the walk stopped (a cancelled run too) is read
  // whole already: it is stored.
  if (auto st = finish_storing(); !st && walked) walked = st;
  if (auto w = walked; !w) {
    if (ctx.Done()) rep.status = "cancelled";
    (void)close_engine();
    res.error = w;
    return res;
  }

  if (!dry_run) {
    if (!ImportShortcuts(source.root(), target, rep)) ++rep.preference_failures;
    ImportPreferences(ctx, target, colors, rep, prefs);
    if (auto c = close_engine(Indexing::kLater); !c) return fail(c.error());
    auto e = OpenEngine(ctx, target);
    if (!e) return fail(e.error());
    eng = std::move(*e);
    if (auto t = eng->SetHistoryImportIndexing(ctx, Indexing::kBackground); !t) {
      (void)close_engine();
      return fail(t.error());
    }
    n = 0;
    auto verify_step = [&](Record& rec, const Status& read) -> Status {
      report_progress("verify", ++n);
      auto found = eng->LookupHistoryImport(ctx, sid, rec.id);
      if (!found) return Fail(found.error());
      if (!*found) return Ok();
      if (!read) {
        ++rep.verification_failed;
        return Ok();
      }
      // One read of the item gives the tag check, the verification and the
      // content's lease. Where the content cannot be leased the item alone
      // is read again, so that its tags are still compared.
      engine::HistoryItem item;
      auto handle = eng->RetainHistoryItemContent(ctx, **found, item);
      Status v = Ok();
      if (handle) {
        if (item.tags != SortedUnique(rec.tags)) ++rep.tag_mismatches;
        v = VerifyRecord(ctx, *eng, item, *handle, rec);
      } else {
        auto got = eng->GetItem(ctx, **found);
        if (got && got->tags != SortedUnique(rec.tags)) ++rep.tag_mismatches;
        v = Fail(got ? handle.error() : got.error());
      }
      if (v) {
        ++rep.verified;
      } else {
        if (auto err = ctx.Err()) return Fail(*err);
        ++rep.verification_failed;
      }
      return Ok();
    };
    if (auto w = walk(verify_step); !w) {
      if (ctx.Done()) rep.status = "cancelled";
      (void)close_engine();
      res.error = w;
      return res;
    }
  }

  rep.status = "complete";
  if (rep.failed > 0 || rep.missing_parts > 0 || rep.verification_failed > 0 || rep.unsupported_tags > 0 ||
      rep.tag_repairs_skipped > 0 || rep.color_failures > 0 || rep.colors_missing > 0 || rep.preference_failures > 0) {
    rep.status = "partial";
  }
  if (dry_run && rep.status == "complete") rep.status = "ready";
  (void)close_engine();
  return res;
}

}  // namespace kivo::v1migration
