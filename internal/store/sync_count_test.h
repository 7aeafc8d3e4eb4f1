// A test-only SQLite VFS that counts the fsyncs of write-ahead log files,
// which is how a test sees whether a commit was made durable: in WAL mode a
// commit at synchronous=NORMAL never syncs the log, at FULL it always does.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

namespace kivo::store::testing {

// Puts a wrapper around every file that SQLite opens through the default VFS and counts sync calls
// on those opened as write-ahead logs. The constructor registers a copy of the current default VFS
// whose open routine is replaced. That routine lets the base VFS open the real file, placed
// directly behind the wrapper in the same allocation, then installs methods that forward each call
// to it. All wrapped files share the counter through their owner pointer, so connections opened
// while this object is registered must be closed before it is destroyed.
class WalSyncCounter {
 public:
  // Installs the counting VFS as the default one for connections opened
  // from now on; the previous default comes back on destruction.
  WalSyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "kivo-wal-sync-counter";
    // SQLite allocates this many bytes per file, so one block holds both parts: with a 200-byte
    // File and a base size of 120, it allocates 320 and the real file starts at byte 200.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WalSyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering an already registered VFS again with 1 just makes it the default.
    sqlite3_vfs_register(base_, 1);
  }
  // SQLite holds the address of vfs_, and pAppData holds this object's, so a copy would point back
  // at the original.
  WalSyncCounter(const WalSyncCounter&) = delete;
  WalSyncCounter& operator=(const WalSyncCounter&) = delete;

  // The total runs from construction and is never reset, so compare readings around a commit: 3
  // before and 4 after means one log sync. A checkpoint can sync the log too.
  int64_t WalSyncs() const { return wal_syncs_.load(); }

 private:
  struct File {
    sqlite3_file base;  // must be first
    WalSyncCounter* owner;
    bool wal;
    sqlite3_io_methods methods;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<WalSyncCounter*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    std::memset(file, 0, sizeof(File));
    int rc = self->base_->xOpen(self->base_, name, file->real(), flags, out_flags);
    // A null method table means there is nothing to close; the zeroed wrapper then reports the
    // same to SQLite.
    if (file->real()->pMethods == nullptr) return rc;
    file->owner = self;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    // The copied functions expect the base's own file structure, so each one SQLite may call has
    // to be replaced by a forwarder below.
    file->methods = *file->real()->pMethods;
    file->methods.xClose = [](sqlite3_file* p) {
      auto* fl = reinterpret_cast<File*>(p);
      int r = fl->real()->pMethods->xClose(fl->real());
      return r;
    };
    file->methods.xRead = [](sqlite3_file* p, void* b, int n, sqlite3_int64 o) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xRead(fl->real(), b, n, o);
    };
    file->methods.xWrite = [](sqlite3_file* p, const void* b, int n, sqlite3_int64 o) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xWrite(fl->real(), b, n, o);
    };
    file->methods.xTruncate = [](sqlite3_file* p, sqlite3_int64 s) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xTruncate(fl->real(), s);
    };
    file->methods.xSync = [](sqlite3_file* p, int fl_) {
      auto* fl = reinterpret_cast<File*>(p);
      // Counted before the real sync runs, so a sync that fails is included.
      if (fl->wal) fl->owner->wal_syncs_.fetch_add(1);
      return fl->real()->pMethods->xSync(fl->real(), fl_);
    };
    file->methods.xFileSize = [](sqlite3_file* p, sqlite3_int64* s) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xFileSize(fl->real(), s);
    };
    file->methods.xLock = [](sqlite3_file* p, int l) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xLock(fl->real(), l);
    };
    file->methods.xUnlock = [](sqlite3_file* p, int l) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xUnlock(fl->real(), l);
    };
    file->methods.xCheckReservedLock = [](sqlite3_file* p, int* r) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xCheckReservedLock(fl->real(), r);
    };
    file->methods.xFileControl = [](sqlite3_file* p, int op, void* a) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xFileControl(fl->real(), op, a);
    };
    file->methods.xSectorSize = [](sqlite3_file* p) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xSectorSize(fl->real());
    };
    file->methods.xDeviceCharacteristics = [](sqlite3_file* p) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xDeviceCharacteristics(fl->real());
    };
    file->methods.xShmMap = [](sqlite3_file* p, int pg, int sz, int ext, void volatile** out) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xShmMap(fl->real(), pg, sz, ext, out);
    };
    file->methods.xShmLock = [](sqlite3_file* p, int off, int n, int flags_) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xShmLock(fl->real(), off, n, flags_);
    };
    file->methods.xShmBarrier = [](sqlite3_file* p) {
      auto* fl = reinterpret_cast<File*>(p);
      fl->real()->pMethods->xShmBarrier(fl->real());
    };
    file->methods.xShmUnmap = [](sqlite3_file* p, int del) {
      auto* fl = reinterpret_cast<File*>(p);
      return fl->real()->pMethods->xShmUnmap(fl->real(), del);
    };
    // Memory-mapped I/O is left out, so SQLite reads through xRead.
    file->methods.iVersion = 2;
    // Version 2 ends with the shared-memory methods; these two belong to version 3.
    file->methods.xFetch = nullptr;
    file->methods.xUnfetch = nullptr;
    file->base.pMethods = &file->methods;
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  // Atomic because connections on different threads may sync at once.
  std::atomic<int64_t> wal_syncs_{0};
};

}  // namespace kivo::store::testing
