/*
 * Hands out SQLite connections under one count, open_, which covers idle, leased and still-opening
 * ones. Acquire reuses an idle connection, opens a new one while open_ is below max_, or waits on
 * cv_. Ending a Lease leads to Return, which requeues the connection or gives up its place in the
 * count, then wakes a waiter. The back of idle_ is the connection returned last.
 */
#include "internal/sqlite/pool.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace kivo::sqlite {

Pool::Pool(std::string path, OpenOptions options, int max_conns, Setup setup)
    : path_(std::move(path)), options_(std::move(options)), max_(max_conns), setup_(std::move(setup)) {}

Pool::~Pool() { (void)Close(); }

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)), broken_(o.broken_) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
  }
  return *this;
}

void Pool::Lease::Release() {
  // Release and moving both null pool_, so a connection goes back only once however often Release
  // runs.
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_), broken_);
  pool_ = nullptr;
  conn_.reset();
}

Result<std::unique_ptr<Conn>> Pool::OpenOne(const std::vector<std::string>& init) {
  auto c = Conn::Open(path_, options_);
  if (!c) return c;
  if (setup_) {
    if (auto st = setup_(**c); !st) return Fail(st.error());
  }
  for (const auto& s : init) {
    if (auto st = (*c)->ExecScript(s); !st) return Fail(st.error());
  }
  return c;
}

Result<Pool::Lease> Pool::Acquire() {
  std::vector<std::string> init;
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (closed_) return Fail(kClosed);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(c));
      }
      if (open_ < max_) break;
      cv_.Wait(mu_);
    }
    // The place is counted before the lock is dropped: opening happens unlocked, and concurrent
    // callers still cannot exceed max_.
    ++open_;
    init = init_;
  }
  auto c = OpenOne(init);
  if (!c) {
    base::MutexLock l(mu_);
    // A failed open gives its place back, and a waiter may try in its stead.
    --open_;
    cv_.Signal();
    return Fail(c.error());
  }
  return Lease(this, std::move(*c));
}

Status Pool::Warm() {
  // The lease ends on return, which leaves the connection idle for the next Acquire.
  auto l = Acquire();
  if (!l) return Fail(l.error());
  return Ok();
}

int Pool::Opened() {
  base::MutexLock l(mu_);
  return open_;
}

int Pool::Shrink(int keep) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    base::MutexLock l(mu_);
    // Acquire takes from the back: the front ones waited longest.
    const size_t kept = static_cast<size_t>(std::max(keep, 0));
    if (idle_.size() > kept) {
      // With three idle and keep 1, end is begin + 2: the two front ones close and open_ drops by
      // 2.
      const auto end = idle_.end() - static_cast<std::ptrdiff_t>(kept);
      for (auto it = idle_.begin(); it != end; ++it) closing.push_back(std::move(*it));
      idle_.erase(idle_.begin(), end);
      open_ -= static_cast<int>(closing.size());
    }
    for (auto& c : idle_) (void)sqlite3_db_release_memory(c->raw());
    // Room for callers waiting to open one.
    if (!closing.empty()) cv_.SignalAll();
  }
  for (auto& c : closing) (void)c->Close();
  return static_cast<int>(closing.size());
}

Status Pool::AddInit(std::string sql) {
  base::MutexLock l(mu_);
  for (auto& c : idle_) {
    if (auto st = c->ExecScript(sql); !st) return st;
  }
  init_.push_back(std::move(sql));
  return Ok();
}

void Pool::Return(std::unique_ptr<Conn> c, bool broken) {
  base::MutexLock l(mu_);
  if (broken || closed_) {
    --open_;
    c.reset();
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.Signal();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    // Taking the idle ones out under the lock lets them close without it; a second Close finds
    // none and succeeds.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.SignalAll();
  }
  std::optional<Error> err;
  for (auto& c : idle) {
    // The first error is kept while the remaining connections still get closed.
    if (auto st = c->Close(); !st && !err) err = st.error();
  }
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace kivo::sqlite
