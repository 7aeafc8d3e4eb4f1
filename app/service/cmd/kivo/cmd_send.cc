// kivo send: the command line checks, then either a send to paired
// devices (or a re-send of a history entry) followed to its delivery, or a
// temporary one-time transfer picked up by code or link.
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/feedback.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/escape.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

std::string SendUsage() { return TrimTrailingNewlines(HelpForCommand("send").value_or("")); }

std::string ClockText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

Json SnapshotJson(const clip::Snapshot& s) { return Json::parse(clip::EncodeJson(s)); }

struct SendPlan {
  std::vector<std::string> to;
  bool all = false;
  std::string request_id;
  std::optional<int64_t> connect_timeout_ns;
  SendContent content;
  std::string resend;
  bool json = false;
};

// Waits until the targets are connected or the limit passes; a status read
// that fails lets the send go ahead.
Status WaitForSendTargets(const Ctx& ctx, api::Client& client, const std::vector<std::string>& ids, int64_t limit_ns,
                          bool json) {
  runtime::Clock& clock = ctx.clock();
  auto deadline = clock.Now() + std::chrono::nanoseconds(limit_ns);
  ProgressLine line(StderrStyled() && !json, StderrDraw());
  line.Update("Waiting for target device(s) to connect...", 0, 0);
  auto cancelled = [&] {
    line.Clear();
    return Fail(Error::New("cancelled before dispatch; nothing was sent"));
  };
  for (;;) {
    if (ctx.Done()) return cancelled();
    auto st = client.GetStatus(ctx);
    if (!st) {
      if (ctx.Done()) return cancelled();
      line.Clear();
      return Ok();
    }
    std::vector<std::string> missing;
    bool ready = true;
    if (!ids.empty()) {
      for (const auto& id : ids) {
        const api::PeerStatus* found = nullptr;
        for (const auto& p : st->peers) {
          if (p.id == id) found = &p;
        }
        if (found == nullptr) {
          missing.push_back(id + " (unknown)");
        } else if (!found->connected) {
          missing.push_back((found->name.empty() ? id : found->name) + " (offline)");
        }
      }
      ready = missing.empty();
    } else {
      int devices = 0;
      bool any = false;
      for (const auto& p : st->peers) {
        if (!p.kind.empty()) continue;
        ++devices;
        any = any || p.connected;
      }
      ready = any || devices == 0;
      if (!ready) missing.push_back(fmt::format("none of {} paired device(s) is connected", devices));
    }
    if (ready) {
      line.Clear();
      return Ok();
    }
    std::string detail;
    for (const auto& m : missing) detail += (detail.empty() ? "" : ", ") + m;
    detail = ForTerminal(detail, IsTerminalFd(2));
    line.Update("Waiting for target device(s) to connect: " + detail, 0, 0);
    auto left = deadline - clock.Now();
    if (left <= runtime::Duration::zero()) {
      line.Clear();
      int64_t secs = (limit_ns + kSecond / 2) / kSecond;
      return Fail(Error::New(fmt::format("timed out after {} waiting for target device(s) to connect: {}; nothing was sent",
                                         FormatDuration(secs * kSecond), detail)));
    }
    if (ctx.WaitFor(std::min<runtime::Duration>(200ms, left))) return cancelled();
  }
}

void RenderSendTargets(const std::optional<Json>& op, const std::map<std::string, std::string>& names) {
  if (!op || !op->is_object() || !op->contains("targets") || !(*op)["targets"].is_array()) return;
  const bool tty = IsTerminalFd(2);
  for (const auto& t : (*op)["targets"]) {
    std::string shown = StrOf(t, "target_id");
    if (shown.empty()) shown = StrOf(t, "peer_id");
    if (auto it = names.find(shown); it != names.end() && !it->second.empty()) shown = it->second;
    std::string state = StrOf(t, "state");
    for (const char* k : {"transport_route", "receipt_stage"}) {
      std::string v = StrOf(t, k);
      if (!v.empty()) state += (state.empty() ? "" : ", ") + v;
    }
    std::string line = "  · " + ForTerminal(shown, tty) + " -> " + state;
    if (t.contains("error") && t["error"].is_object()) {
      std::string msg = StrOf(t["error"], "message");
      if (!msg.empty()) line += ": " + ForTerminal(msg, tty);
    }
    Write(stderr, line + "\n");
  }
}

Status SendToTargets(const Ctx& ctx, api::Client& client, SendPlan& plan) {
  Write(stderr, "request_id=" + plan.request_id + "\n");
  auto status = client.GetStatus(ctx);
  if (!status) return Fail(status.error());
  std::map<std::string, std::string> names;
  for (const auto& p : status->peers) names[p.id] = p.name;
  std::vector<std::string> ids;
  if (!plan.all) {
    for (const auto& ref : plan.to) {
      auto id = ResolveDeviceFromPeers(status->peers, ref);
      if (!id) return Fail(id.error());
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
  }
  if (!plan.connect_timeout_ns) {
    ConnectOpportunityFor(ctx, client, ids);
  } else if (*plan.connect_timeout_ns > 0) {
    if (auto st = WaitForSendTargets(ctx, client, ids, *plan.connect_timeout_ns, plan.json); !st) return st;
  }
  api::SubmitInput in;
  in.request_id = plan.request_id;
  if (!plan.resend.empty()) {
    auto entry = ResolveHistory(ctx, client, plan.resend);
    if (!entry) return Fail(entry.error());
    in.history_id = entry->item.id;
    in.async = true;
    in.snapshot = Json::object();
  } else {
    in.snapshot = SnapshotJson(plan.content.snapshot);
    in.async = plan.content.directory;
  }
  if (!plan.all) in.device_ids = ids;
  auto sub = client.Submit(ctx, in);
  if (!sub) return Fail(sub.error());
  api::SubmissionResult result = std::move(*sub);
  if (!plan.content.auto_file.empty() && IsTerminalFd(2)) Write(stderr, "sent file " + plan.content.auto_file + "\n");
  if (result.phase == "processing") {
    auto on_stage = [](const std::string& stage) {
      if (!stage.empty()) Write(stderr, stage + "\n");
    };
    if (auto st = client.WaitSubmission(ctx, plan.request_id, on_stage, &result); !st) return Fail(st.error());
  }
  auto sent = AwaitSendWithProgress(ctx, client, StrOf(result.raw, "operation_id"), !plan.json);
  if (!sent) return Fail(sent.error());
  if (plan.json) {
    WriteJsonLine(stdout, Json{{"submission", result.raw}, {"send", SendReport(*sent)}});
  } else {
    Write(stdout, fmt::format("request_id={} history_id={} phase={} sync={} send={}\n", plan.request_id,
                              StrOf(result.raw, "history_id"), result.phase, StrOf(result.raw, "sync_disposition"),
                              sent->outcome));
    RenderSendTargets(sent->operation, names);
  }
  return SendIncomplete(sent->outcome, plan.request_id);
}

Status RunTemporaryTransfer(const Ctx& ctx, api::Client& client, const SendPlan& plan) {
  std::string body = api::JsonWriter().Value("snapshot", SnapshotJson(plan.content.snapshot)).Finish();
  auto text = client.DoWithStatus(ctx, "POST", "/v1/transfers", body, true);
  if (!text) return Fail(text.error());
  auto raw = api::ParseFirstValue(*text);
  if (!raw) return Fail(raw.error());
  api::Transfer t;
  if (auto st = api::DecodeValue(*raw, t); !st) return Fail(st.error());
  auto seg = api::SegmentOf(t.id, "transfer id");
  if (!seg) return Fail(seg.error());
  std::unique_ptr<Spinner> spinner;
  if (plan.json) {
    // The code is needed while the command still waits: out at once.
    WriteJsonLine(stdout, *raw);
    std::fflush(stdout);
  } else {
    if (!plan.content.auto_file.empty() && IsTerminalFd(2)) {
      Write(stderr, "sending file " + plan.content.auto_file + "\n");
    }
    if (!t.code.empty()) {
      api::Code code{t.code, 0};
      Write(stdout, "Code: " + Styled(Style::kBold, code.Display(), StdoutStyled()) + "\n");
    }
    Write(stdout, "Link: " + t.link + "\n");
    std::fflush(stdout);
    Note("On the other device run: kivo recv <code or link>");
    spinner = StartSpinner(
        fmt::format("Waiting for a receiver until {} (Ctrl+C cancels)", ClockText(t.expires_at_ms)));
  }
  auto stop = [&] {
    if (spinner) spinner->Stop();
  };
  for (;;) {
    if (!ctx.WaitFor(500ms) && !ctx.Done()) {
      auto now = client.DoWithStatus(ctx, "GET", "/v1/transfers/" + *seg, std::nullopt, true);
      if (!now) {
        if (ctx.Done()) continue;
        stop();
        return Fail(now.error());
      }
      auto j = api::ParseFirstValue(*now);
      if (!j) {
        stop();
        return Fail(j.error());
      }
      std::string state = StrOf(*j, "state");
      if (state == "waiting" || state == "sending") continue;
      stop();
      if (plan.json) WriteJsonLine(stdout, *j);
      if (state == "delivered") {
        if (!plan.json) Write(stderr, Styled(Style::kSuccess, "✓", StderrStyled()) + " delivered\n");
        return Ok();
      }
      std::string reason = StrOf(*j, "reason");
      return Fail(IncompleteError(fmt::format("not delivered ({}{})", state, reason.empty() ? "" : ": " + reason)));
    }
    // Ctrl+C: cancel the offer under a short limit of its own.
    auto [cctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 5s);
    (void)client.CancelTransfer(cctx, t.id);
    cancel();
    stop();
    return Fail(IncompleteError("cancelled; nothing was delivered"));
  }
}

}  // namespace

Status RunSubmit(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("send");
  SendPlan plan;
  bool file = false, text = false, json = false;
  std::string png, resend, connect_timeout, request_id;
  fs.StringList("to", &plan.to);
  fs.Bool("file", &file, false);
  fs.Bool("f", &file, false);
  fs.Bool("text", &text, false);
  fs.String("png", &png, "");
  fs.String("resend", &resend, "");
  fs.String("connect-timeout", &connect_timeout, "");
  fs.String("request-id", &request_id, "");
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  if (!pos) {
    if (IsHelpRequest(pos.error())) {
      Write(stdout, SendUsage() + "\n");
      return Ok();
    }
    return Fail(UsageError(pos.error().Text() + "\n\n" + SendUsage()));
  }
  plan.json = json;
  plan.resend = resend;
  if (fs.WasSet("connect-timeout")) {
    auto d = ParseConnectTimeout(connect_timeout);
    if (!d) return Fail(d.error());
    plan.connect_timeout_ns = *d;
  }
  if (!resend.empty()) {
    if (!pos->empty() || file || text || !png.empty()) {
      return Fail(UsageError("--resend cannot be combined with positional input, -f/--file, --text, or --png"));
    }
    if (plan.to.empty()) plan.to = {"all"};
  }
  bool has_all = std::find(plan.to.begin(), plan.to.end(), "all") != plan.to.end();
  if (has_all && plan.to.size() >= 2) return Fail(UsageError("--to all cannot be combined with specific devices"));
  plan.all = has_all;
  if (plan.to.empty()) {
    if (!request_id.empty()) return Fail(UsageError("--request-id applies only with --to or --resend"));
    if (plan.connect_timeout_ns) return Fail(UsageError("--connect-timeout applies only with --to or --resend"));
  }
  plan.request_id = request_id.empty() ? NewRequestId() : request_id;
  if (resend.empty()) {
    auto content = ClassifySendSnapshot(ctx, *pos, file, text, png, 0, IsTerminalFd(0));
    if (!content) return Fail(content.error());
    plan.content = std::move(*content);
  }
  if (plan.to.empty()) {
    if (plan.content.directory) return Fail(Error::New("directory send requires --to all or a paired device"));
    return RunTemporaryTransfer(ctx, client, plan);
  }
  return SendToTargets(ctx, client, plan);
}

}  // namespace kivo::cli
