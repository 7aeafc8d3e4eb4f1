/*
 * Turns the progress reports of a log into a sliding deadline. Check polls the follower first,
 * pushes the deadline out on a step forward and only then looks at the clock, so a report found
 * late still saves the wait. Follow swaps the log reader but leaves the deadline alone.
 */
#include "internal/servicelaunch/readiness_deadline.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/runtime/context.h"
#include "internal/textutil/number.h"

namespace kivo::servicelaunch {

runtime::Duration ReadinessWait(runtime::Duration normal) {
  const char* v = std::getenv("KIVO_TEST_READY_WAIT_MS");
  // Unset, empty, malformed ("12x"), zero and negative values all leave `normal` in force.
  auto ms = textutil::ParseInt<int64_t>(v != nullptr ? v : "");
  if (!ms || *ms <= 0) return normal;
  return std::chrono::milliseconds(*ms);
}

ReadinessDeadline::ReadinessDeadline(runtime::Clock& clock, runtime::Duration wait)
    : clock_(clock), wait_(wait), deadline_(clock.Now() + wait) {}

void ReadinessDeadline::Follow(std::string log_path, int64_t from, int64_t pid) {
  follower_.emplace(std::move(log_path), from, pid);
}

Status ReadinessDeadline::Check(const std::function<void(const RebuildProgress&)>& moved) {
  if (follower_) {
    auto p = follower_->Poll();
    // Only a higher `done` counts; a repeated or lower one changes neither `seen_` nor the
    // deadline.
    if (p && (!seen_ || p->done > seen_->done)) {
      const bool new_percent = !seen_ || p->Percent() != seen_->Percent();
      seen_ = p;
      deadline_ = clock_.Now() + wait_;
      if (new_percent && moved) moved(*p);
    }
  }
  if (clock_.Now() < deadline_) return Ok();
  if (!seen_) return Fail(runtime::kDeadlineExceeded);
  return Fail(
      Error::New(fmt::format("the search index rebuild made no progress for {} s (at {}%)",
                             std::chrono::duration_cast<std::chrono::seconds>(wait_).count(), seen_->Percent())));
}

}  // namespace kivo::servicelaunch
