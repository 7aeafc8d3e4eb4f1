// kivo history send|use|action: make the service send, restore or pass to
// a plug-in action an existing history entry, then follow the sync it
// starts.
#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localapi/escape.h"

namespace kivo::cli {
namespace {

std::string OperationIdOf(const Json& j) {
  if (!j.is_object()) return {};
  auto it = j.find("operation_id");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error UsageOrHelp(const Error& e) { return IsHelpRequest(e) ? e : UsageError(e.Text()); }

// The engine's refusal while the service has no clipboard to write. A
// service starts with its clipboard off; the desktop program turns it on
// (POST /v1/desktop/clipboard/enable), and a temporary service refuses to.
// The service's words do not say that, so the command adds why and how,
// keeping the refusal (and its reason) in the chain.
constexpr std::string_view kCannotWriteNow = "the host cannot write the clipboard now";

Error WithClipboardHint(const Error& e) {
  auto refusal = api::AsRefusal(e);
  if (!refusal || refusal->reason != "unavailable" || refusal->message != kCannotWriteNow) return e;
  if (ServiceIsTemporary()) {
    return Wrapf(fmt::format("{}: kivo started a temporary service for this command, and a temporary service "
                             "never turns its clipboard on; start the desktop program, or run `kivo daemon start` "
                             "and enable its clipboard (POST /v1/desktop/clipboard/enable), then try again",
                             e.Text()),
                 e);
  }
  return Wrapf(fmt::format("{}: the service's clipboard is off until the desktop program enables it (or a "
                           "client sends POST /v1/desktop/clipboard/enable to the service); try again once it is on",
                           e.Text()),
               e);
}

}  // namespace

Status RunHistorySend(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history send");
  std::string to, request_id;
  bool json = false;
  fs.String("to", &to, "all");
  fs.String("request-id", &request_id, "");
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(UsageOrHelp(pos.error()));
  if (pos->size() != 1) return Fail(UsageError("usage: kivo history send REF --to DEVICE|all"));
  auto entry = ResolveHistory(ctx, client, pos->front());
  if (!entry) return Fail(entry.error());
  if (request_id.empty()) request_id = NewRequestId();

  api::SubmitInput in;
  in.history_id = entry->item.id;
  in.async = true;
  in.request_id = request_id;
  if (to != "all") {
    auto id = ResolveDevice(ctx, client, to);
    if (!id) return Fail(id.error());
    in.device_ids = std::vector<std::string>{*id};
  }
  ConnectOpportunityFor(ctx, client, {});
  auto sub = client.Submit(ctx, in);
  if (!sub) return Fail(sub.error());
  api::SubmissionResult result = std::move(*sub);
  if (result.phase == "processing") {
    if (auto st = client.WaitSubmission(ctx, request_id, nullptr, &result); !st) return Fail(st.error());
  }
  auto sent = AwaitSendWithProgress(ctx, client, OperationIdOf(result.raw), false);
  if (!sent) return Fail(sent.error());
  if (json) {
    WriteJsonLine(stdout, Json{{"submission", result.raw}, {"send", SendReport(*sent)}});
  } else {
    Write(stdout, "send=" + sent->outcome + "\n");
  }
  return SendIncomplete(sent->outcome, request_id);
}

Status RunHistoryUse(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history use");
  std::string request_id;
  bool json = false;
  fs.String("request-id", &request_id, "");
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(UsageOrHelp(pos.error()));
  if (pos->size() != 1) return Fail(UsageError("usage: kivo history use <ref> [--request-id KEY] [--json]"));
  auto entry = ResolveHistory(ctx, client, pos->front());
  if (!entry) return Fail(entry.error());
  if (request_id.empty()) request_id = NewRequestId();
  ConnectOpportunityFor(ctx, client, {});
  auto restored = client.RestoreHistory(ctx, entry->item.id, request_id);
  if (!restored) return Fail(WithClipboardHint(restored.error()));
  auto sent = AwaitSendWithProgress(ctx, client, OperationIdOf(*restored), false);
  if (!sent) return Fail(sent.error());
  if (json) {
    WriteJsonLine(stdout, Json{{"restore", *restored}, {"send", SendReport(*sent)}});
  } else {
    bool applied = restored->is_object() && restored->value("local_applied", false);
    std::string sync = restored->is_object() ? restored->value("sync_disposition", std::string()) : "";
    Write(stdout, fmt::format("local_applied={} sync={} operation={} send={}\n", applied ? "true" : "false", sync,
                              OperationIdOf(*restored), sent->outcome));
  }
  return SendIncomplete(sent->outcome, request_id);
}

Status RunHistoryAction(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history action");
  bool apply = false;
  std::string request_id;
  fs.Bool("apply", &apply, false);
  fs.String("request-id", &request_id, "");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(pos.error());
  if (pos->size() == 1) {
    auto actions = client.Actions(ctx);
    if (!actions) return Fail(actions.error());
    const bool tty = IsTerminalFd(1);
    for (const auto& a : *actions) Write(stdout, ForTerminal(a.key, tty) + "\t" + ForTerminal(a.title, tty) + "\n");
    return Ok();
  }
  if (pos->size() != 2) return Fail(Error::New("usage: kivo history action ID [KEY] [--apply] [--request-id KEY]"));
  auto entry = ResolveHistory(ctx, client, (*pos)[0]);
  if (!entry) return Fail(entry.error());
  if (request_id.empty()) request_id = NewRequestId();
  Write(stderr, "request_id=" + request_id + "\n");
  ConnectOpportunityFor(ctx, client, {});
  auto seg = api::SegmentOf(entry->item.id, "history id");
  if (!seg) return Fail(seg.error());
  auto key = api::SlashedSegmentsOf((*pos)[1], "action key");
  if (!key) return Fail(key.error());
  // The raw reply keeps every key of the output for the JSON line.
  api::ActionInput in;
  in.cancel_on_context = true;
  in.request_id = request_id;
  in.apply = apply;
  auto text = client.DoWithStatus(ctx, "POST", "/v1/history/" + *seg + "/actions/" + *key, api::Encode(in), true);
  if (!text) return Fail(text.error());
  auto raw = api::ParseFirstValue(*text);
  if (!raw) return Fail(raw.error());
  api::ActionOutput out;
  if (auto st = api::DecodeValue(*raw, out); !st) return Fail(st.error());
  auto sent = AwaitSendWithProgress(ctx, client, OperationIdOf(out.submission.raw), false);
  if (!sent) return Fail(sent.error());
  Json report = Json::object();
  for (const char* k : {"item", "submission", "effect", "host_open", "applied", "apply_error"}) {
    if (auto it = raw->find(k); it != raw->end() && !(it->is_null() && std::string_view(k) != "item" &&
                                                     std::string_view(k) != "submission" &&
                                                     std::string_view(k) != "applied")) {
      report[k] = *it;
    }
  }
  report["send"] = SendReport(*sent);
  WriteJsonLine(stdout, report);
  if (out.apply_error) return Fail(*out.apply_error);
  return SendIncomplete(sent->outcome, request_id);
}

}  // namespace kivo::cli
