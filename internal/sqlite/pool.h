// Pool: a bounded set of connections to one file, each handed to one holder
// at a time through a Lease.
//
// Connections open lazily, up to `max_conns`, each with the pool's
// OpenOptions, then the pool's setup function (when given: for what a
// script cannot do, such as registering a tokenizer) and then every init
// script given (in order, including those added later with AddInit).
// Acquire waits while every connection is held.
//
// Ownership and thread-safety: the Pool may be used from any thread; a
// Lease's connection by its holder only. A Lease must not outlive its Pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/sqlite/conn.h"

namespace kivo::sqlite {

class Pool {
 public:
  using Setup = std::function<Status(Conn&)>;
  Pool(std::string path, OpenOptions options, int max_conns, Setup setup = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease() = default;
    ~Lease() { Release(); }
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    // The connection is closed instead of going back to the pool (after an
    // error that may have left it in a state the next holder must not see).
    void MarkBroken() { broken_ = true; }
    void Release();

   private:
    friend class Pool;
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    bool broken_ = false;
  };

  // A connection of its own until the lease ends; waits while all are held.
  // kClosed once the pool is closed.
  Result<Lease> Acquire() EXCLUDES(mu_);
  // Opens one connection now, so that open errors surface at once.
  Status Warm() EXCLUDES(mu_);
  // Runs `sql` on every idle connection and on every one opened later.
  Status AddInit(std::string sql) EXCLUDES(mu_);
  // Gives back what idle connections hold: those beyond the `keep` used
  // last are closed (the pool opens others again as leases need them), and
  // the kept ones free the unused pages of their caches. Leased connections
  // are left as they are. Returns how many were closed.
  int Shrink(int keep) EXCLUDES(mu_);
  // Connections open now (idle or leased).
  int Opened() EXCLUDES(mu_);
  // Closes idle connections; leases still out close theirs on return.
  Status Close() EXCLUDES(mu_);

 private:
  void Return(std::unique_ptr<Conn> c, bool broken) EXCLUDES(mu_);
  Result<std::unique_ptr<Conn>> OpenOne(const std::vector<std::string>& init);

  const std::string path_;
  const OpenOptions options_;
  const int max_;
  const Setup setup_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> init_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::sqlite
