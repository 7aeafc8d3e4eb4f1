// Candidates: devices that trusted peers introduce, listed for seven days
// after the newest sighting; the user may hide one or ask to pair with it,
// and an open request is dialled again with growing pauses (60 s doubling
// to 900 s) until it succeeds or a day has passed.
#include <algorithm>
#include <thread>

#include "engine/device_info.h"
#include "engine/devices/devices.h"
#include "internal/base/thread_name.h"
#include "internal/store/store.h"

namespace kivo::engine::devices {

// With introductions switched off the store is left untouched, so earlier sightings stay until
// their age hides them.
Status Devices::Introduce(std::string_view introducer_id, std::string_view instance_id,
                          const std::vector<Introduced>& devices) {
  if (!host().IntroductionsEnabled()) return Ok();
  const std::string self = host().OwnDeviceID();
  std::vector<store::Candidate> kept;
  for (const auto& d : devices) {
    // Skips malformed IDs, this device, the introducer itself and entries without an address,
    // which could not be dialled.
    if (!ValidDeviceID(d.id) || d.id == self || d.id == introducer_id || d.address.empty()) continue;
    store::Candidate c;
    c.DeviceID = d.id;
    // A bad name costs only the name; the candidate is still listed, with an empty one.
    c.Name = ValidDeviceName(d.name) ? d.name : std::string();
    c.Address = d.address;
    kept.push_back(std::move(c));
  }
  // Runs with nothing kept too: an introduction also ages old sightings out.
  if (auto s = db().devices().ReplaceVouches(introducer_id, instance_id, kept, host().Clock().NowMs(),
                                             kSightingMaxAgeMs);
      !s) {
    return Fail(NewErr(kInternal, "").WithCause(s.error()));
  }
  candidatesChanged(introducer_id);
  return Ok();
}

// Folds the sightings into one entry per device and backend, with one introducer for each row. It
// relies on the store's order: rows of the same pair must be adjacent, or the pair would appear
// twice. One clock reading serves both age limits.
Result<std::vector<Candidate>> Devices::ListCandidates() {
  const auto failed = [](const Error& e) { return NewErr(kInternal, "could not read candidates").WithCause(e); };
  const int64_t now = host().Clock().NowMs();
  auto& roster = db().devices();
  auto rows = roster.Candidates(now, kSightingMaxAgeMs);
  if (!rows) return Fail(failed(rows.error()));
  auto ignored = roster.IgnoredCandidates();
  if (!ignored) return Fail(failed(ignored.error()));
  auto requests = roster.CandidateRequests(now, kCandidateRequestTTLMs);
  if (!requests) return Fail(failed(requests.error()));

  std::map<std::string, std::string, std::less<>> names;  // introducer -> its display name
  // Prefers the name the user gave over the one the device reports. An introducer that cannot be
  // read gets an empty name, which is cached as well, so each ID is looked up once per call.
  const auto introducer_name = [&](const std::string& id) {
    auto it = names.find(id);
    if (it != names.end()) return it->second;
    std::string name;
    if (auto d = roster.Device(id)) name = d->Name.empty() ? d->ReportedName : d->Name;
    return names.emplace(id, name).first->second;
  };
  std::vector<Candidate> out;
  for (const auto& row : *rows) {
    // The store orders by device, instance, newest sighting first.
    if (out.empty() || out.back().device_id != row.DeviceID || out.back().backend_id != row.InstanceID) {
      Candidate c;
      c.device_id = row.DeviceID;
      c.backend_id = row.InstanceID;
      c.name = row.Name;
      c.last_seen_ms = row.SeenMs;
      // Hiding applies to the device on every backend, while a request below must match both
      // device and backend.
      c.ignored = ignored->contains(row.DeviceID);
      for (const auto& r : *requests) {
        if (r.DeviceID == row.DeviceID && r.InstanceID == row.InstanceID) {
          c.requested = true;
          c.requested_until_ms = r.RequestedMs + kCandidateRequestTTLMs;
        }
      }
      out.push_back(std::move(c));
    }
    Candidate& c = out.back();
    c.last_seen_ms = std::max(c.last_seen_ms, row.SeenMs);
    c.introducers.push_back({row.IntroducerID, introducer_name(row.IntroducerID)});
  }
  // Newest first; the stable sort keeps the store's order among entries with equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_seen_ms > b.last_seen_ms; });
  return out;
}

Status Devices::IgnoreCandidate(std::string_view device_id, bool ignored) {
  if (!ValidDeviceID(device_id)) return Fail(NewErr(kInvalidArgument, "that is not a device ID"));
  if (auto s = db().devices().SetCandidateIgnored(device_id, ignored, host().Clock().NowMs()); !s) {
    return Fail(NewErr(kInternal, "could not save the choice").WithCause(s.error()));
  }
  // Hiding also withdraws the open request, or RetryCandidates would go on dialling a device the
  // user has hidden. Showing it again does not bring the request back.
  if (ignored) (void)db().devices().ClearCandidateRequest(device_id);
  candidatesChanged(device_id);
  return Ok();
}

Result<std::string> Devices::PairCandidate(const runtime::Context&, std::string_view request_id,
                                           std::string_view device_id, std::string_view backend_id) {
  if (request_id.empty() || !ValidDeviceID(device_id)) {
    return Fail(NewErr(kInvalidArgument, "RequestID and a device ID are required"));
  }
  // The length 10 keeps the NUL after the nine letters. The NUL separators stop different device
  // and backend pairs from running together into the same request text.
  std::string text("candidate\0", 10);
  text.append(device_id).push_back('\0');
  text.append(backend_id);
  // A repeated request answers with its operation, even once the pairing
  // it started has made the device a candidate no more.
  if (auto op = PairingFor(request_id, text)) return *op;
  auto& roster = db().devices();
  auto rows = roster.Candidates(host().Clock().NowMs(), kSightingMaxAgeMs);
  if (!rows) return Fail(NewErr(kInternal, "could not read candidates").WithCause(rows.error()));
  // The store orders each device's sightings newest first.
  auto sighting = std::find_if(rows->begin(), rows->end(), [&](const store::Candidate& c) {
    return c.DeviceID == device_id && c.InstanceID == backend_id;
  });
  if (sighting == rows->end()) return Fail(NewErr(kNotFound, "no such candidate (it may have expired)"));
  auto backend = pairingBackend(backend_id);
  if (!backend) return Fail(NewErr(kUnsupported, "that sync backend cannot pair devices"));
  (void)roster.SetCandidateIgnored(device_id, false, host().Clock().NowMs());
  // Recorded before the dial: should the operation be refused or fail, the
  // periodic retries still dial the candidate.
  if (auto s = roster.RequestCandidate(device_id, backend_id, host().Clock().NowMs()); !s) {
    return Fail(NewErr(kInternal, "could not save the request").WithCause(s.error()));
  }
  candidatesChanged(device_id);
  // The operation may run after this call has returned, so it gets its own copies: the arguments
  // are views, and the sighting points into the local rows.
  const std::string device(device_id);
  const std::string address(sighting->Address.begin(), sighting->Address.end());
  // Only a successful dial clears the request; after a failure it stays stored for
  // RetryCandidates.
  return startPairing(request_id, text, "connecting",
                      [this, b = std::move(*backend), device, address](const runtime::Context& ctx,
                                                                       const std::string&) -> Result<DialOutcome> {
                        auto out = dialPeer(ctx, b, address, device, {});
                        if (out) {
                          (void)db().devices().ClearCandidateRequest(device);
                          candidatesChanged(device);
                        }
                        return out;
                      });
}

// An empty function brings back the built-in dialPeer path. RetryCandidates copies the dialer
// under the same mutex, so a dial already started keeps the one it had.
void Devices::SetDialer(DialFn dial) {
  base::MutexLock l(mu_);
  dial_ = std::move(dial);
}

// Takes the threads out under the mutex but joins them without it: a finishing task locks mu_ to
// drop its wait entry, so joining while holding it would deadlock. Threads added after the swap
// are left for the next call.
void Devices::WaitRetries() {
  std::vector<std::thread> done;
  {
    base::MutexLock l(mu_);
    done.swap(retries_);
  }
  for (auto& t : done) t.join();
}

// Makes one pass over the open requests and starts a thread for each dial that is due. A failed
// store read just ends the pass, and the requests remain for the next one.
void Devices::RetryCandidates(const runtime::Context&) {
  if (host_ == nullptr) return;
  auto& roster = db().devices();
  const int64_t now = host().Clock().NowMs();
  auto requests = roster.CandidateRequests(now, kCandidateRequestTTLMs);
  if (!requests || requests->empty()) return;
  auto rows = roster.Candidates(now, kSightingMaxAgeMs);
  if (!rows) return;
  for (const auto& req : *requests) {
    // The device is already in the roster, so there is nothing left to dial.
    if (roster.Device(req.DeviceID)) {
      (void)roster.ClearCandidateRequest(req.DeviceID);
      continue;
    }
    auto sighting = std::find_if(rows->begin(), rows->end(), [&](const store::Candidate& c) {
      return c.DeviceID == req.DeviceID && c.InstanceID == req.InstanceID;
    });
    DialFn dial;
    {
      base::MutexLock l(mu_);
      dial = dial_;
    }
    if (!dial) {
      if (auto b = pairingBackend(req.InstanceID)) {
        dial = [this, b = std::move(*b)](const runtime::Context& ctx, std::string_view, std::string_view address,
                                         std::string_view expected) -> Status {
          auto out = dialPeer(ctx, b, address, std::string(expected), {});
          if (!out) return Fail(out.error());
          return Ok();
        };
      }
    }
    // Without an address or a pairing view the request waits for its expiry.
    if (sighting == rows->end() || !dial) continue;
    // Each successful BeginWork needs exactly one EndWork: the early continue below calls it,
    // otherwise the thread does at its end.
    auto run = host().BeginWork();
    if (!run) return;  // not running, or suspended: no dial, no growth
    {
      base::MutexLock l(mu_);
      // A new entry starts with next_ms 0, so the first dial goes out at once; an existing entry
      // keeps its grown wait. The key is the device alone, so its requests on several backends
      // share one pause.
      auto [it, fresh] = cand_retry_.try_emplace(req.DeviceID, CandWait{0, kRetryFirstWait});
      (void)fresh;
      CandWait& w = it->second;
      if (now < w.next_ms) {
        host().EndWork();
        continue;
      }
      // The pause is set before the outcome is known and counts from this pass. Successive pauses
      // are 60, 120, 240 and 480 s, then 900 s, because 960 is capped.
      w.next_ms = now + std::chrono::duration_cast<std::chrono::milliseconds>(w.wait).count();
      w.wait = std::min<runtime::Duration>(w.wait * 2, kRetryMaxWait);
    }
    const std::string device = req.DeviceID, instance = req.InstanceID;
    const std::string address(sighting->Address.begin(), sighting->Address.end());
    // The thread outlives this loop, so it captures copies of everything except the Devices
    // object, which must stay alive until WaitRetries has joined it.
    std::thread task([this, run = *run, dial, device, instance, address] {
      base::NameThread("candidate-dial");
      auto [ctx, cancel] = runtime::Context::WithTimeout(run, kRetryDialLimit);
      // Success drops the request and its wait entry, so a later request for the device starts
      // again without a pause. A failed dial changes neither.
      if (dial(ctx, instance, address, device)) {
        (void)db().devices().ClearCandidateRequest(device);
        {
          base::MutexLock l(mu_);
          cand_retry_.erase(device);
        }
        host().SyncPeerStates();
        candidatesChanged(device);
      }
      cancel();
      // Comes last: once the work is marked done, a stopping engine no longer waits for this task,
      // so its use of the store and host has to be over.
      host().EndWork();
    });
    // The handle must be kept, since destroying a std::thread that is still joinable ends the
    // process.
    base::MutexLock l(mu_);
    retries_.push_back(std::move(task));
  }
}

}  // namespace kivo::engine::devices
