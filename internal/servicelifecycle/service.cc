#include "internal/servicelifecycle/service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::servicelifecycle {

nlohmann::ordered_json ToJson(const Instance& in) {
  nlohmann::ordered_json j;
  j["id"] = in.id;
  j["pid"] = in.pid;
  j["directory"] = in.directory;
  j["mode"] = in.mode;
  j["started_at_ms"] = in.started_at_ms;
  j["leases"] = in.leases;
  j["retiring"] = in.retiring;
  return j;
}

Result<Instance> InstanceFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("service instance: expected an object"));
  Instance in;
  auto str = [&](const char* k, std::string& out) -> bool {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& out) -> bool {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  bool ok = str("id", in.id) && num("pid", in.pid) && str("directory", in.directory) && str("mode", in.mode) &&
            num("started_at_ms", in.started_at_ms) && num("leases", in.leases);
  if (auto it = j.find("retiring"); it != j.end()) {
    if (!it->is_boolean()) ok = false;
    else in.retiring = it->get<bool>();
  }
  if (!ok) return Fail(Error::New("service instance: malformed field"));
  return in;
}

std::string NewGenerationID() { return cryptoutil::RandHex(16); }

std::shared_ptr<Service> Service::New(std::function<void()> retire, const Instance& base, runtime::Clock& clock) {
  Instance b;
  b.id = base.id;
  b.pid = base.pid;
  b.directory = base.directory;
  b.mode = base.mode;
  b.started_at_ms = clock.NowMs();
  std::shared_ptr<Service> s(new Service(std::move(retire), b));
  base::MutexLock l(s->mu_);
  s->mode_ = base.mode;
  s->initial_ = base.mode == kModeCLITemporary;
  return s;
}

Instance Service::Info() const {
  Instance in = base_;
  base::MutexLock l(mu_);
  in.mode = mode_;
  in.leases = static_cast<int64_t>(leases_.size());
  in.retiring = retiring_;
  return in;
}

void Service::RetireLocked() {
  if (retiring_) return;
  retiring_ = true;
  retire_();
}

void Service::Retire() {
  base::MutexLock l(mu_);
  RetireLocked();
}

Result<Service::Lease> Service::Admit() {
  base::MutexLock l(mu_);
  if (retiring_) return Fail(kErrRetiring);
  if (leases_.size() >= kMaxLeases) return Fail(kErrTooManyLeases);
  Lease lease;
  // A clash of 64 random bits among at most 64 ids is not worth a loop in
  // theory, but costs nothing to rule out.
  do lease.id = cryptoutil::RandHex(8);
  while (leases_.contains(lease.id));
  lease.ended = std::make_shared<runtime::Signal>();
  leases_.emplace(lease.id, lease.ended);
  initial_ = false;
  return lease;
}

Result<Service::Released> Service::Release(std::string_view lease_id) {
  base::MutexLock l(mu_);
  auto it = leases_.find(std::string(lease_id));
  if (it == leases_.end()) return Fail(kErrNoSuchLease);
  Released r;
  r.ended = it->second;
  leases_.erase(it);
  if (mode_ == kModeCLITemporary && leases_.empty() && !initial_) {
    retiring_ = true;
    r.last = true;
  }
  return r;
}

void Service::OwnerEnded(std::string_view bytes, bool read_error) {
  base::MutexLock l(mu_);
  if (!read_error && bytes == kReleaseLine && mode_ == kModeDesktop && !retiring_) {
    mode_ = std::string(kModeStandalone);
    return;
  }
  RetireLocked();
}

void Service::InitialOwnerEnded() {
  base::MutexLock l(mu_);
  if (initial_ && leases_.empty() && !retiring_) RetireLocked();
  initial_ = false;
}

void Service::WatchOwner(int fd) {
  // One byte more than the release line is enough to tell "the line and
  // nothing else" from anything longer; reading stops there and the
  // service retires at once.
  std::string got;
  bool failed = false;
  char buf[64];
  while (got.size() < kReleaseLine.size() + 1) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReleaseLine.size() + 1 - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  OwnerEnded(got, failed);
}

void Service::WatchInitialOwner(int fd) {
  char sink[256];
  while (true) {
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  InitialOwnerEnded();
}

}  // namespace kivo::servicelifecycle
