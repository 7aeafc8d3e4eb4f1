#include "internal/sqlite/txn.h"

namespace kivo::sqlite {

Result<Txn> Txn::Begin(Conn& c, Mode mode) {
  auto r = c.Exec(mode == kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return Fail(r.error());
  return Txn(&c);
}

Txn::~Txn() { (void)Rollback(); }

Status Txn::Rollback() {
  if (!open_) return Ok();
  open_ = false;
  if (c_->closed() || !c_->InTransaction()) return Ok();
  auto r = c_->Exec("ROLLBACK");
  if (!r) return Fail(r.error());
  return Ok();
}

Status Txn::Commit() {
  if (!open_) return Fail(Error::New("sqlite: commit: no open transaction"));
  auto r = c_->Exec("COMMIT");
  if (!r) {
    // A failed COMMIT (SQLITE_BUSY, a full disk) may leave the transaction
    // open; the destructor then rolls it back.
    if (!c_->InTransaction()) open_ = false;
    return Fail(r.error());
  }
  open_ = false;
  return Ok();
}

}  // namespace kivo::sqlite
