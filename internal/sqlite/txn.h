// Txn: a transaction on one connection, rolled back when it ends without a
// successful Commit.
//
// kWrite begins with BEGIN IMMEDIATE, taking the write lock at once so the
// transaction never fails half-way for want of it (and waits the busy
// timeout for it instead); kRead begins a deferred transaction, whose first
// read fixes the snapshot every later read in it sees (WAL).
//
// Thread-safety: used by the thread that uses its Conn; the Conn must
// outlive the Txn.
#pragma once

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"

namespace kivo::sqlite {

class Txn {
 public:
  enum Mode { kRead, kWrite };
  static Result<Txn> Begin(Conn& c, Mode mode);
  ~Txn();
  Txn(Txn&& o) noexcept : c_(o.c_), open_(o.open_) { o.open_ = false; }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  Txn& operator=(Txn&&) = delete;

  Status Commit();
  // Rolls back now; also what the destructor does for an open transaction.
  Status Rollback();
  Conn& conn() { return *c_; }

 private:
  explicit Txn(Conn* c) : c_(c), open_(true) {}
  Conn* c_;
  bool open_;
};

}  // namespace kivo::sqlite
