// The history database `kivo.db`: history items, their search index,
// de-duplication rows, the device roster, bindings, channels, candidates,
// relay rows, backend-instance records and enrichment annotations.
//
// A Store opens the file, brings its schema up to date, and hands out its
// components, each a narrow interface over one part of the database:
//   history()     items, sync state, de-duplication, housekeeping (history.h)
//   search()      searches and the search index (search_index.h)
//   devices()     devices, bindings, channels, candidates (devices.h)
//   relay()       relay routes, tokens and mailboxes (relay.h)
//   enrichment()  plug-in annotations and documents (enrichment.h)
// The components share the store's two connections and their locks (db.h):
// the main connection, on which every write and nearly every read runs one
// at a time, and a read-only connection on which searches read consistent
// snapshots while the writer continues (WAL). Every statement is prepared
// once per connection and takes its values as bound parameters.
//
// Thread-safety: every method of the store and its components may be called
// from any thread; records returned are plain copies.
// Ownership: the Store owns both connections and its components (which must
// not outlive it) and closes the connections in Close() or its destructor;
// it is neither copyable nor movable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/store/db.h"
#include "internal/store/devices.h"
#include "internal/store/enrichment.h"
#include "internal/store/history.h"
#include "internal/store/records.h"
#include "internal/store/relay.h"
#include "internal/store/search_index.h"

namespace kivo::store {

// How much memory each of the store's connections may hold for the file:
// its page cache and how much of the file it reads through a memory map
// (mapped pages count as the process's resident memory, once per
// connection that touched them).
//
// No connection maps the file unless told to. A connection whose snapshot
// another connection's commit has changed drops its page cache and its map
// of the file as its next read begins, so beside a steady writer every
// page or search unmapped the file and mapped it again, each time taking
// the process's address-space lock that every page fault and every new
// thread's stack take too: in kivod_load_bench's copies beside readers,
// the submissions beside 16 history-list and 13 search clients kept 0.37
// of their rate alone with maps of 64 MB and 0.78 without (the totals'
// own connection, db.h, beside), and the readers 0.4 and 0.65 of theirs.
// The pages come from the kernel's file cache instead, one read call each.
// Without a writer the map buys nothing either: on a 1,000,000-item profile
// (store_bench, first_count_bench, ten runs each way interleaved) every
// search shape and every first count took 0.86 to 1.00 of its time with a
// map of 64 MB (a map covers the file's first pages only, and the rest
// were read through the file cache already).
struct CacheProfile {
  int64_t cache_kib = 16384;
  int64_t mmap_bytes = 0;
  // The writing connection's page cache; 0 means `cache_kib`.
  int64_t writer_cache_kib = 0;

  // For a one-pass bulk job such as an offline import: it reads each row
  // about once, so large caches and maps buy little and cost memory. The
  // writer keeps the ordinary cache: each batch's transaction changes the
  // same pages of every table's indexes again and again, and a small cache
  // writes them out to the log and reads them back within the transaction
  // (a 100,000-clip import stored its rows in about 17 s instead of 24).
  static CacheProfile Lean() { return {.cache_kib = 2048, .mmap_bytes = 0, .writer_cache_kib = 16384}; }
};

// The rebuild of an older file's search indexes that its first open makes
// before anything else can read the file: minutes over a large history, so
// the opener may want to tell its user how far it got.
struct SearchRebuild {
  // Document ids per committed batch; 0: the store's own (about a second's
  // work each).
  int64_t batch_docs = 0;
  // Told on the opening thread, before the first batch and after each
  // committed one, how many of the documents are done (`done` equals
  // `total` at the last call; a start stopped halfway goes on from where
  // it stopped and says so first). Never called for a file that has no
  // rebuild to make.
  std::function<void(int64_t done, int64_t total)> progress;
};

class Store {
 public:
  // Opens or creates the database file at `path` (taken literally, never as
  // a URI), brings its schema to kSchemaVersion and opens the search handle.
  // `clock` gives the times of rows whose callers pass none; it must
  // outlive the store. `cache` applies to every connection; `rebuild`
  // paces and reports the rebuild of an older file's search indexes.
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             runtime::Clock& clock = runtime::SystemClock(),
                                             const CacheProfile& cache = {}, const SearchRebuild& rebuild = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the search handle, then the main handle; joins both errors.
  Status Close();

  History& history() { return history_; }
  SearchIndex& search() { return search_; }
  DeviceRoster& devices() { return devices_; }
  class Relay& relay() { return relay_; }
  class Enrichment& enrichment() { return enrichment_; }

  // ---- meta and send sequence ----
  Result<std::optional<Bytes>> Meta(std::string_view key);
  Status SetMeta(std::string_view key, const Bytes& value);
  // SetMeta committed at synchronous=FULL: it survives a power cut.
  Status SetMetaDurable(const runtime::Context& ctx, std::string_view key, const Bytes& value);
  // The next number of this device's send sequence, 1 first, stored durably
  // before it is returned, so no number is ever handed out twice.
  Result<uint64_t> NextSendSequence(const runtime::Context& ctx);

  // ---- memory ----
  // Gives back what the connections hold beyond an idle store's needs,
  // once a burst of reads and writes is over: the readers' pool closes its
  // idle connections but one (it opens them again as reads need them), and
  // every connection not in use frees the unused pages of its cache. A
  // connection in use right now is left as it is; nothing waits for one.
  // Safe beside any read or write and beside Close, and after it (then it
  // does nothing). Returns how many reader connections it closed.
  int ReleaseMemory();
  // The readers' connections open now, idle or in use.
  int ReadConnectionsOpen();

  // ---- checkpoints ----
  // The log pages between two checkpoints of the main connection (db.h's
  // CheckpointPacer); tests use a short interval.
  void SetCheckpointPages(int pages);
  // Checkpoints the main connection has run since the store opened.
  int64_t CheckpointsRun();
  // Of those, the ones that waited for readers so that the log starts again.
  int64_t LogRestartCheckpointsRun();

 private:
  explicit Store(runtime::Clock& clock);
  Status setMetaDurableLocked(const runtime::Context& ctx, std::string_view key, const Bytes& value)
      REQUIRES(db_.mu);

  Db db_;
  History history_{db_};
  SearchIndex search_{db_};
  DeviceRoster devices_{db_};
  class Relay relay_{db_};
  class Enrichment enrichment_{db_};
};

}  // namespace kivo::store
