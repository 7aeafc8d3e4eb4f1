/*
 * Owns at most one runtime of the external API and replaces it as configuration sections arrive.
 * Attach supplies the backend and the base context; until then Configure answers Ok without
 * starting anything. A start happens under mu_ and then exposes the runtime's handler through
 * front_, guarded by a second lock so that Publish can reach it without mu_. Stopping goes the
 * other way: front_ is cleared first, then the runtime is stopped and destroyed. The token calls
 * work on the stored file and also involve the runtime while there is one.
 */
#include "app/service/cmd/kivod/external_api.h"

#include "app/service/internal/exttoken/token_file.h"

namespace kivo::kivod {
namespace {

// Decides whether a running API may stay. A field left out of this comparison could change without
// causing a restart.
bool SameSection(const localconfig::ExternalAPI& a, const localconfig::ExternalAPI& b) {
  return a.enabled == b.enabled && a.listen == b.listen && a.allow_read == b.allow_read &&
         a.allow_write == b.allow_write;
}

}  // namespace

ExternalAPIRunner::ExternalAPIRunner(Options opts) : opts_(std::move(opts)) {}

void ExternalAPIRunner::Attach(std::unique_ptr<extapi::Backend> backend, runtime::Context run) {
  base::MutexLock l(mu_);
  // The first Attach wins; a later one, or one after Close, drops its backend on return.
  if (closed_ || run_) return;
  backend_ = std::move(backend);
  run_ = std::move(run);
}

kivo::Status ExternalAPIRunner::Configure(const localconfig::ExternalAPI& section) {
  if (opts_.temporary) return Ok();
  base::MutexLock l(mu_);
  if (!run_ || closed_) return Ok();
  if (!runtime_ && !section.enabled) {
    err_.clear();
    return Ok();
  }
  if (runtime_ && SameSection(runtime_->config(), section) && err_.empty()) return Ok();
  // The old runtime must be gone before the new one starts, since both may want the same port.
  StopLocked();
  err_.clear();
  if (!section.enabled) return Ok();
  extapi::ExternalRuntime::Options ro;
  ro.base = *run_;
  ro.clock = opts_.clock;
  auto rt = extapi::ExternalRuntime::Start(section, opts_.dir, *backend_, ro);
  if (!rt) {
    // runtime_ stays null here, so the next Configure with the same section cannot take the
    // unchanged shortcut and tries again.
    err_ = rt.error().Text();
    return Fail(rt.error());
  }
  runtime_ = std::move(*rt);
  {
    base::MutexLock f(front_mu_);
    front_ = &runtime_->handler();
  }
  if (!runtime_->Warning().empty() && opts_.warn) opts_.warn(runtime_->Warning());
  return Ok();
}

void ExternalAPIRunner::StopLocked() {
  if (!runtime_) return;
  {
    // Taking the lock waits out a Publish already in the handler; later ones find null and return
    // 0, so none uses a destroyed runtime.
    base::MutexLock f(front_mu_);
    front_ = nullptr;
  }
  // Stop waits for every request and removes the staging directory.
  runtime_->Stop();
  runtime_.reset();
}

bool ExternalAPIRunner::Listening() const {
  base::MutexLock l(mu_);
  return runtime_ != nullptr;
}

std::string ExternalAPIRunner::ListenError() const {
  base::MutexLock l(mu_);
  return err_;
}

void ExternalAPIRunner::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  StopLocked();
}

int ExternalAPIRunner::Port() const {
  base::MutexLock l(mu_);
  return runtime_ ? runtime_->port() : 0;
}

std::string ExternalAPIRunner::Warning() const {
  base::MutexLock l(mu_);
  return runtime_ ? runtime_->Warning() : std::string();
}

uint64_t ExternalAPIRunner::Publish(const host::ExternalChange& c) {
  base::MutexLock f(front_mu_);
  if (front_ == nullptr) return 0;
  return front_->Publish({c.source, c.ref, c.origin, c.client_write_id, c.parts});
}

Result<std::string> ExternalAPIRunner::Token() {
  base::MutexLock l(mu_);
  auto t = exttoken::Read(opts_.dir);
  if (!t && t.error().Is(exttoken::kTokenMissing)) return std::string();
  return t;
}

Result<std::string> ExternalAPIRunner::EnsureToken() {
  base::MutexLock l(mu_);
  auto t = exttoken::Update(opts_.dir, false);
  // Hands the token to the running API, so one just created is accepted at once.
  if (t && runtime_) runtime_->Adopt(*t);
  return t;
}

Result<std::string> ExternalAPIRunner::RotateToken() {
  base::MutexLock l(mu_);
  // The runtime holds its requests back from authenticating meanwhile.
  if (runtime_) return runtime_->Rotate();
  // With no runtime there are no requests to hold back, so the file is replaced directly. The flag
  // asks for a new token; EnsureToken passes false to keep an existing one.
  return exttoken::Update(opts_.dir, true);
}

}  // namespace kivo::kivod
