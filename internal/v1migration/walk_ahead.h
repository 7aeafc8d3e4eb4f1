// Reading the earlier profile ahead of its use.
//
// Decoding a record (its queries, decryption, decompression and checks)
// costs about as much as storing or verifying it, and the two need nothing
// from each other but the record. WalkAhead runs a walk of the source on a
// thread of its own and hands each record, with its read error, to the
// caller's function on the caller's thread, in the walk's order. The walk
// runs ahead by at most `records` records and `bytes` bytes of in-memory
// content (one record is always let through, whatever its size), so the
// memory held stays bounded.
//
// Ends: when `fn` fails, the walk is stopped at its next record and that
// failure is returned; records read ahead and not handed over are wiped.
// When the walk itself fails (a query, cancellation), every record it read
// before is still handed over, then its error is returned.
//
// Ownership: WalkAhead owns the reading thread and joins it before it
// returns. Each record is wiped after `fn` returns, as Source::Walk does.
// Thread-safety: `walk` runs on the reading thread and is the only user of
// the source while WalkAhead runs; `fn` runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "internal/base/error.h"
#include "internal/v1migration/source.h"

namespace kivo::v1migration {

// A few records ahead keep both threads busy; more only hold memory (the
// whole import stays within 128 MiB).
struct AheadLimits {
  size_t records = 16;
  int64_t bytes = int64_t{2} << 20;
};

// Runs `walk` with a function that queues each record; see above.
using WalkRunner = std::function<Status(const Source::WalkFn&)>;
Status WalkAhead(const WalkRunner& walk, const Source::WalkFn& fn, AheadLimits limits = {});

// The in-memory bytes a record holds (what its place in the queue costs).
int64_t HeldBytes(const Record& rec);

}  // namespace kivo::v1migration
