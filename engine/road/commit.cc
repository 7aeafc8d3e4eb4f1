// The commit entry points: explicit commits of leased content, history
// sends and the older explicit submission. Each checks its request,
// normalises the chosen backends and devices (sorted, so the same set in
// another order is the same request) and waits for the submission.
#include <algorithm>

#include <fmt/format.h>

#include "engine/road/road_internal.h"

namespace kivo::engine::road {
namespace {

// Turns four kinds of request into a SubmitRequest and waits for the submission that results.
// Explicit commits, history sends and automatic text end in CommitSubmission, while SubmitContent
// starts the submission itself under the road lock and waits on its `done`. Requests that can name
// targets pass through NormalizeTargets before anything is started. Automatic text names none; it
// is matched by a hash of its text and may join a submission that already exists.
bool RequestIDOK(std::string_view id) {
  // Ids beginning with "obs:" or "recv:" cannot enter through these calls, so a caller's id never
  // collides with one of that form. "obs1", without the colon, is accepted.
  return !id.empty() && !id.starts_with("obs:") && !id.starts_with("recv:");
}

// One selection sorted and checked: absent stays absent, an empty list or
// a repeated id is refused, and `known` must accept every id.
template <typename Known>
Result<std::optional<std::vector<std::string>>> NormalizeIDs(const std::optional<std::vector<std::string>>& ids,
                                                             std::string_view field, Known known) {
  if (!ids) return std::optional<std::vector<std::string>>{};
  if (ids->empty()) return Fail(NewErr(kInvalidArgument, fmt::format("{} must be omitted or non-empty", field)));
  std::vector<std::string> sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Sorting puts equal ids side by side, so comparing neighbours finds every repeat: b, a, b
    // becomes a, b, b and is refused at index 2.
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      return Fail(NewErr(kInvalidArgument, fmt::format("{} has a repeated ID", field)));
    }
    if (auto s = known(sorted[i]); !s) return Fail(s.error());
  }
  return std::optional<std::vector<std::string>>(std::move(sorted));
}

}  // namespace

Status Road::NormalizeTargets(Engine& e, const std::optional<std::vector<std::string>>& backend_ids,
                              const std::optional<std::vector<std::string>>& device_ids, bool require_paired,
                              SubmitRequest& out) {
  auto backends = NormalizeIDs(backend_ids, "BackendIDs", [&](const std::string& id) -> Status {
    const auto all = syncBackends(e);
    // The list may hold null entries, which match no id.
    if (std::none_of(all.begin(), all.end(), [&](const auto& b) { return b && b->ID() == id; })) {
      return Fail(NewErr(kInvalidArgument, "unknown sync backend"));
    }
    return Ok();
  });
  if (!backends) return Fail(backends.error());
  auto devices = NormalizeIDs(device_ids, "DeviceIDs", [&](const std::string& id) -> Status {
    // Without a device store each id is refused as unknown. Any error in loading a device is
    // reported the same way, whatever its cause.
    auto d = deps_.devices ? deps_.devices->LoadDevice(id) : Result<Device>(Fail(NewErr(kNotFound, "")));
    if (!d) return Fail(NewErr(kInvalidArgument, "unknown device"));
    if (require_paired && d->trust != "trusted") return Fail(NewErr(kInvalidArgument, "device is not paired"));
    return Ok();
  });
  if (!devices) return Fail(devices.error());
  // `out` is written only after both selections have passed, so a refused request leaves it as it
  // was.
  out.backend_ids = std::move(*backends);
  out.device_ids = std::move(*devices);
  return Ok();
}

Result<SubmissionResult> Road::CommitContent(Engine& e, const runtime::Context& ctx, const CommitRequest& req) {
  Attach(e);
  if (!RequestIDOK(req.request_id)) return Fail(NewErr(kInvalidArgument, "invalid submission RequestID"));
  if (req.writeback_guard) return Fail(NewErr(kUnsupported, "automatic writeback is not implemented"));
  // Presence counts here, not length: a local-only commit with an empty list is refused by this
  // check as well.
  if (req.local_only && (req.backend_ids || req.device_ids)) {
    return Fail(NewErr(kInvalidArgument, "local-only commit cannot select sync targets"));
  }
  SubmitRequest sr;
  if (auto s = NormalizeTargets(e, req.backend_ids, req.device_ids, /*require_paired=*/false, sr); !s) {
    return Fail(s.error());
  }
  sr.request_id = req.request_id;
  sr.lease_id = req.lease_id;
  sr.origin = "explicit";
  sr.local_only = req.local_only;
  sr.suppress_cue = req.suppress_cue;
  return CommitSubmission(e, ctx, req.cancel_on_context, std::move(sr));
}

Result<SubmissionResult> Road::SendHistory(Engine& e, const runtime::Context& ctx, const SendHistoryRequest& req) {
  Attach(e);
  // Devices are mandatory for a history send, unlike in CommitContent, and the call below also
  // demands that each is "trusted".
  if (!RequestIDOK(req.request_id) || req.history_id.empty() || req.device_ids.empty()) {
    return Fail(NewErr(kInvalidArgument, "history send requires a RequestID, a HistoryID and selected devices"));
  }
  SubmitRequest sr;
  if (auto s = NormalizeTargets(e, req.backend_ids, req.device_ids, /*require_paired=*/true, sr); !s) {
    return Fail(s.error());
  }
  sr.request_id = req.request_id;
  sr.history = req.history_id;
  sr.origin = "explicit";
  return CommitSubmission(e, ctx, req.cancel_on_context, std::move(sr));
}

Result<SubmissionResult> Road::CommitAutomaticText(Engine& e, const runtime::Context& ctx,
                                                   std::string_view request_id, std::string_view text) {
  Attach(e);
  if (!RequestIDOK(request_id) || text.empty()) {
    return Fail(NewErr(kInvalidArgument, "automatic text capture requires a RequestID and text"));
  }
  // The hash covers "automatic", a zero byte and the text, so "hi" is hashed as 9 + 1 + 2 = 12
  // bytes. It stands for the text when a repeated request id is looked up.
  std::string b("automatic");
  b.push_back('\0');
  b.append(text);
  const cryptoutil::Digest hash = cryptoutil::Sha256(b);
  // A running or recent capture with this id joins without importing.
  Result<std::shared_ptr<Submission>> found = std::shared_ptr<Submission>{};
  {
    // Held for the lookup only; the wait further down runs without it, so other calls can take the
    // lock meanwhile.
    base::MutexLock l(mu_);
    found = findSubmissionHeld(std::string(request_id), "", e.clock().NowMs(), hash, e.resources().operation_ttl);
  }
  if (!found) return Fail(found.error());
  // A null pointer in a successful result means that no submission was found; the text is then
  // imported below.
  if (*found) {
    auto s = *found;
    // If the wait fails, only this caller gives up: the context's error is preferred, and nothing
    // here cancels the submission it had joined.
    if (auto st = s->done->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
    SubmissionResult r;
    {
      base::MutexLock l(mu_);
      r = resultOf(*s, std::string(request_id));
    }
    if (r.error) return Fail(*r.error);
    return r;
  }
  auto lease = deps_.content->ImportText(e.instance_id(), std::string(text));
  if (!lease) return Fail(lease.error());
  SubmitRequest sr;
  sr.request_id = std::string(request_id);
  sr.lease_id = *lease;
  sr.origin = "automatic";
  sr.automatic_hash = hash;
  // Other callers pass their cancel_on_context at this place; automatic text never ties the
  // submission to the caller's context.
  auto out = CommitSubmission(e, ctx, /*bind=*/false, std::move(sr));
  // The submission holds its own reference on the content.
  deps_.content->ReleaseContent(*lease);
  return out;
}

Result<std::string> Road::SubmitContent(Engine& e, const runtime::Context& ctx, const SubmitContentRequest& req) {
  Attach(e);
  if (req.origin != "explicit") {
    return Fail(NewErr(kInvalidArgument,
                       "only explicit submissions are accepted; the clipboard path goes through ObserveClipboard"));
  }
  if (!RequestIDOK(req.request_id)) return Fail(NewErr(kInvalidArgument, "invalid submission RequestID"));
  // Normalised like CommitContent: a retry that lists the same set in
  // another order is the same request, and an unknown backend is refused
  // instead of silently sending nowhere.
  SubmitRequest sr;
  if (auto s = NormalizeTargets(e, req.backend_ids, req.device_ids, /*require_paired=*/false, sr); !s) {
    return Fail(s.error());
  }
  sr.request_id = req.request_id;
  sr.lease_id = req.lease_id;
  sr.origin = "explicit";
  // A placeholder that the lambda overwrites with the real outcome.
  Result<std::shared_ptr<Submission>> started = Fail(NewErr(kInternal, "submission not started"));
  e.WithRoad([&](const RoadView& v) {
    // Taken inside WithRoad, so the road view comes first and `mu_` second. Both are released
    // before the wait, which may be long.
    base::MutexLock l(mu_);
    started = startSubmission(e, ctx, /*bound=*/false, sr, v);
  });
  if (!started) return Fail(started.error());
  auto s = *started;
  if (auto st = s->done->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
  if (auto err = LegacyErr(*s)) return Fail(*err);
  return s->id;
}

}  // namespace kivo::engine::road
