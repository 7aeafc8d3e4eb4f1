// The common tail of every command that sends content: a short window for
// paired devices of a freshly started service to connect, the wait for the
// delivery operation with a progress line, the per-target lines and the
// outcome that decides between exit 0 and exit 4.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/feedback.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/session.h"
#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;
constexpr auto kConnectWindow = 10s;
constexpr auto kOperationIdle = 60s;
// A LAN Direct transfer the receiver stopped pulling is given up by the
// service after 60 s without activity; the wait outlasts that, so it
// reports the service's verdict instead of guessing that sending goes on.
constexpr auto kLANOperationIdle = 90s;
// A LAN Direct target back in "queued" waits for its device's next session
// to resume; the service gives that wait 5 minutes, so the wait here
// outlasts it too and reports whether the transfer resumed or failed.
constexpr auto kLANResumeIdle = 5min + 30s;

bool IsFinalPhase(std::string_view p) { return p == "succeeded" || p == "failed" || p == "completed"; }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Json SendReport(const SendOutcome& o) {
  Json j = {{"outcome", o.outcome}};
  if (o.operation) j["operation"] = *o.operation;
  return j;
}

void ConnectOpportunityFor(const Ctx& ctx, api::Client& client, const std::vector<std::string>& ids) {
  auto status = client.GetStatus(ctx);
  if (!status) return;
  Session* s = CurrentSession();
  std::optional<int64_t> started = s != nullptr ? s->StartedAtMs() : std::nullopt;
  if (!started) return;
  bool announced = false;
  for (;;) {
    int waiting = 0;
    for (const auto& p : status->peers) {
      bool counted = ids.empty() ? p.kind.empty() : std::find(ids.begin(), ids.end(), p.id) != ids.end();
      if (counted && !p.connected) ++waiting;
    }
    int64_t left_ms = *started + std::chrono::milliseconds(kConnectWindow).count() - ctx.clock().NowMs();
    if (waiting == 0 || left_ms <= 0) return;
    if (!announced) {
      announced = true;
      Write(stderr, fmt::format("waiting up to {} for {} paired device(s) to connect\n",
                                FormatDuration((left_ms + 500) / 1000 * kSecond), waiting));
    }
    if (ctx.WaitFor(kPoll)) return;
    status = client.GetStatus(ctx);
    if (!status) return;
  }
}

Result<SendOutcome> AwaitSendWithProgress(const Ctx& ctx, api::Client& client, std::string_view operation_id,
                                          bool progress) {
  if (operation_id.empty()) return SendOutcome{"none", std::nullopt};
  ProgressLine line(progress && StderrStyled(), StderrDraw());
  runtime::Clock& clock = ctx.clock();
  auto deadline = clock.Now() + kOperationIdle;
  int64_t last_update = -1;
  std::optional<runtime::TimePoint> resume_since;
  for (;;) {
    auto [bounded, cancel] = runtime::Context::WithDeadline(ctx, deadline);
    auto op = client.Operation(bounded, operation_id);
    const bool bounded_done = bounded.Done();
    cancel();
    if (!op) {
      if (bounded_done) {
        line.Clear();
        return SendOutcome{ctx.Done() ? "interrupted" : "timeout", std::nullopt};
      }
      line.Clear();
      return Fail(op.error());
    }
    std::string phase = StrOf(*op, "phase");
    if (IsFinalPhase(phase)) {
      line.Clear();
      std::string outcome = StrOf(*op, "outcome");
      return SendOutcome{outcome.empty() ? Lower(phase) : outcome, *op};
    }
    std::string label = "Sending...";
    int64_t total = 0, done = 0;
    bool resuming = false;
    if (auto t = op->find("targets"); t != op->end() && t->is_array()) {
      for (const auto& target : *t) {
        if (StrOf(target, "transport_route") == "lan_direct" && StrOf(target, "state") == "sending") {
          label = "Sending over LAN Direct...";
        }
        if (StrOf(target, "transport_route") == "lan_direct" && StrOf(target, "state") == "queued") resuming = true;
        if (auto pr = target.find("progress"); pr != target.end() && pr->is_object()) {
          int64_t tb = IntOf(*pr, "total_bytes");
          if (tb > 0) {
            total += tb;
            done += std::min(IntOf(*pr, "bytes_sent"), tb);
          }
        }
      }
    }
    if (label != "Sending...") {
      // A LAN transfer that keeps making progress is never cut off.
      int64_t updated = IntOf(*op, "updated_at_ms");
      if (updated > last_update) {
        last_update = updated;
        deadline = clock.Now() + kLANOperationIdle;
      }
    }
    if (!resuming) {
      resume_since.reset();
    } else if (!resume_since) {
      resume_since = clock.Now();
      deadline = std::max(deadline, *resume_since + kLANResumeIdle);
    }
    line.Update(label, done, total);
    auto left = deadline - clock.Now();
    if (left <= runtime::Duration::zero()) {
      line.Clear();
      return SendOutcome{"timeout", std::nullopt};
    }
    if (ctx.WaitFor(std::min<runtime::Duration>(kPoll, left))) {
      line.Clear();
      return SendOutcome{"interrupted", std::nullopt};
    }
  }
}

Status SendIncomplete(std::string_view outcome, std::string_view request_id) {
  // "superseded" means a newer send replaced this one before it arrived: the
  // content itself was not delivered, so it is reported as incomplete.
  if (outcome == "success" || outcome == "none") return Ok();
  std::string suffix;
  if (outcome == "timeout" || outcome == "interrupted") {
    if (ServiceIsTemporary()) {
      suffix = "; the temporary service is stopping, so queued work and referenced files stay in use until this "
               "command exits";
    } else {
      suffix = fmt::format("; the running service keeps sending (query: {} dev submission {})", KivoCommandPrefix(),
                           request_id);
    }
  }
  return Fail(IncompleteError(fmt::format("committed locally; send {}{}", outcome, suffix)));
}

}  // namespace kivo::cli
