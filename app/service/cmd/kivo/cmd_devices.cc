// kivo device list|addr|remove|reject|approve|rename|backends|suggest and
// device path: the paired devices, their requests, their sync paths and
// the devices paired peers vouch for.

#include <fmt/format.h>

#include "app/service/cmd/kivo/json_out.h"
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/pairing.h"
#include "app/service/cmd/kivo/peers.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/session.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/escape.h"
#include "internal/textutil/number.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

// Parses the arguments of the device and channel commands, sends the matching request to the
// service and prints the reply. RunDeviceCommand and RunChannelCommand are the two entry points;
// they pick a handler, which uses either a typed client method or a raw request through Call or
// GetJson. Raw replies are kept as JSON so that JSON output can print them as received, and are
// decoded or picked apart only for text output. Edits to peers, bindings and channels carry a
// revision that must be positive, taken from the user or from a status read just before.
Result<Json> Call(const Ctx& ctx, api::Client& client, std::string_view method, std::string path,
                  const std::optional<std::string>& body) {
  auto text = client.DoWithStatus(ctx, method, std::move(path), body, true);
  if (!text) return Fail(text.error());
  return api::ParseFirstValue(*text);
}

Status DeviceList(const Ctx& ctx, api::Client& client, const Args& args) {
  bool json = JsonOutput(), refresh = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--refresh") {
      refresh = true;
    } else {
      return Fail(UsageError("usage: kivo device list [--refresh] [--json]"));
    }
  }
  // A placeholder, since a Result must hold something; both branches below replace it.
  Result<Json> raw = Fail(Error::New(""));
  if (refresh) {
    // The refresh gets its own 12 second limit under the caller's context, so a Ctrl+C that
    // cancels the caller still ends it early. Its reply is decoded like that of `/v1/status`, so
    // both must have the DeviceStatus shape.
    auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, 12s);
    raw = Call(rctx, client, "POST", "/v1/devices/refresh", std::nullopt);
    cancel();
  } else {
    raw = GetJson(ctx, client, "/v1/status");
  }
  if (!raw) return Fail(raw.error());
  if (json) {
    WriteJsonLine(stdout, *raw);
    return Ok();
  }
  api::DeviceStatus st;
  if (auto d = api::DecodeValue(*raw, st); !d) return Fail(d.error());
  const bool tty = IsTerminalFd(1);
  Write(stdout, PeersText(st.peers, NowUnixMs(), tty) + PendingText(st.pending, tty));
  return Ok();
}

Status DeviceAddr(const Ctx& ctx, api::Client& client, const Args& args) {
  std::string backend;
  // An empty instance after `--backend` falls through to the usage error. That keeps the empty
  // string free to mean that no backend was named.
  if (args.size() == 2 && args[0] == "--backend" && !args[1].empty()) {
    backend = args[1];
  } else if (!args.empty()) {
    return Fail(UsageError("usage: kivo device addr [--backend INSTANCE]"));
  }
  auto ticket = client.ExportTicketVia(ctx, backend);
  if (!ticket) return Fail(ticket.error());
  Write(stdout, *ticket + "\n");
  // The hint goes to stderr so that stdout holds just the ticket and can be captured by a script.
  if (ServiceIsTemporary()) {
    Write(stderr, "this address works only while a kivo service runs; run `kivo daemon start` to keep it reachable.\n");
  }
  return Ok();
}

Status DeviceApprove(const Ctx& ctx, api::Client& client, const Args& args) {
  const std::string p = KivoCommandPrefix();
  // With a terminal on stdin, no JSON output and at most one argument, the review is interactive.
  // Otherwise both the request id and the fingerprint are required, so a script can't approve a
  // request without naming a fingerprint.
  if (!JsonOutput() && IsTerminalFd(0) && args.size() <= 1) return RunInteractiveApprove(ctx, client, args);
  if (args.size() != 2) {
    return Fail(Error::New(fmt::format("usage: {0} device approve [request-id] ['<verified fingerprint>']\nRun `{0} "
                                       "device approve` in a terminal to review interactively, or `{0} device list` "
                                       "to find the request",
                                       p)));
  }
  auto pending = client.Pending(ctx);
  if (!pending) return Fail(pending.error());
  // Points into `pending`, which must stay alive and unmodified until the approval has been sent.
  const api::PendingPeer* req = nullptr;
  for (const auto& r : *pending) {
    if (r.id == args[0]) {
      req = &r;
      break;
    }
  }
  // A request with revision 0 is treated like an unknown id, because the approval below has to
  // name the revision it applies to.
  if (req == nullptr || req->revision == 0) {
    return Fail(Error::New(fmt::format("no pending request for this ID on this device; run `{} device list` and use the "
                                       "ID under \"Waiting for your approval\" (approve any request on the other "
                                       "device there)",
                                       p)));
  }
  // The approval joins what the user typed with what the service just listed: the fingerprint
  // comes from the command line, the revision and bindings from the matching request. Taking the
  // last two from the same listing keeps them consistent with each other.
  api::Approval a;
  a.fingerprint = args[1];
  a.revision = req->revision;
  a.bindings = req->bindings;
  auto peer = client.Approve(ctx, req->id, a);
  if (!peer) return Fail(peer.error());
  const bool tty = IsTerminalFd(1);
  Write(stdout, fmt::format("approved {} ({}) on this device. Both devices must approve before they can connect.\n",
                            ForTerminal(peer->name, tty), ForTerminal(peer->id, tty)));
  return Ok();
}

Status DeviceRename(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("device rename");
  bool clear = false, json = false;
  fs.Bool("clear", &clear, false);
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  const char* usage = "usage: kivo device rename <id> [NAME] [--clear] [--json]";
  // A help request keeps its own error so the caller can tell it from a mistake; other parse
  // errors become the usage text.
  if (!pos) return Fail(IsHelpRequest(pos.error()) ? pos.error() : UsageError(usage));
  // `--clear` takes the id alone, and without it at least one name word must follow the id. This
  // way an empty name can't result from just forgetting the name.
  if ((clear && pos->size() != 1) || (!clear && pos->size() < 2)) return Fail(UsageError(usage));
  auto id = ResolveDevice(ctx, client, (*pos)[0]);
  if (!id) return Fail(id.error());
  auto st = client.GetStatus(ctx);
  if (!st) return Fail(st.error());
  // Stays 0 when the resolved device is not among the peers in the status, so the check below also
  // covers a device that is missing there.
  int64_t revision = 0;
  for (const auto& p : st->peers) {
    if (p.id == *id) revision = p.revision;
  }
  if (revision <= 0) return Fail(Error::New(fmt::format("device {} has no valid revision", Quote(*id))));
  std::string name;
  // Words after the id are joined with single spaces: `rename d1 Living Room` sends "Living Room".
  // With `--clear` there are no such words, the loop does nothing, and the empty name is the
  // request to clear.
  for (size_t i = 1; i < pos->size(); ++i) name += (i > 1 ? " " : "") + (*pos)[i];
  auto seg = api::SegmentOf(*id, "device id");
  if (!seg) return Fail(seg.error());
  auto raw = Call(ctx, client, "PATCH", "/v1/peers/" + *seg, api::Encode(api::PeerRename{revision, name}));
  if (!raw) return Fail(raw.error());
  if (json) {
    WriteJsonLine(stdout, *raw);
    return Ok();
  }
  const bool tty = IsTerminalFd(1);
  // Both values come from the reply, so the line shows the name the service reported and not the
  // one typed.
  Write(stdout, fmt::format("renamed {} -> {}\n", ForTerminal(StrOf(*raw, "id"), tty), ForTerminal(StrOf(*raw, "name"), tty)));
  return Ok();
}

Status DeviceBackends(const Ctx& ctx, api::Client& client, const Args& args) {
  bool json = JsonOutput();
  for (const auto& a : args) {
    if (a != "--json") return Fail(UsageError("usage: kivo device backends [--json]"));
    json = true;
  }
  auto raw = GetJson(ctx, client, "/v1/sync-backends");
  if (!raw) return Fail(raw.error());
  // Output that isn't styled gets JSON even without the flag. The code below therefore runs for
  // styled output only, which is why it passes a fixed true to ForTerminal.
  if (json || !StdoutStyled()) {
    WriteJsonLine(stdout, *raw);
    return Ok();
  }
  std::vector<api::SyncBackendInfo> list;
  if (auto d = api::DecodeValue(*raw, list); !d) return Fail(d.error());
  if (list.empty()) {
    Write(stdout, "no sync backends configured\n");
    return Ok();
  }
  // The header is an ordinary first row, so AlignColumns sizes the columns over headings and
  // values together. Each row pushed below must keep the same five-column order.
  std::vector<std::vector<std::string>> rows{{"ID", "IMPLEMENTATION", "TRANSPORT", "PAIRING", "STATE"}};
  for (const auto& b : list) {
    rows.push_back({ForTerminal(b.id, true), ForTerminal(b.implementation_id, true), ForTerminal(b.transport_kind, true),
                    b.pairing ? "true" : "false", ForTerminal(b.state, true)});
  }
  Write(stdout, AlignColumns(rows));
  return Ok();
}

// Takes its arguments by value because it removes the action word from them. A first argument that
// starts with a dash is left in place, so `suggest --json` means `suggest list --json`.
Status DeviceSuggest(const Ctx& ctx, api::Client& client, Args args) {
  std::string action = "list";
  if (!args.empty() && !args[0].starts_with("-")) {
    action = args[0];
    args.erase(args.begin());
  }
  const bool tty = IsTerminalFd(1);
  if (action == "list" || action == "ls") {
    bool json = JsonOutput();
    for (const auto& a : args) {
      if (a != "--json") return Fail(UsageError("usage: kivo device suggest [list] [--json]"));
      json = true;
    }
    auto raw = GetJson(ctx, client, "/v1/candidates");
    if (!raw) return Fail(raw.error());
    if (json) {
      WriteJsonLine(stdout, *raw);
      return Ok();
    }
    std::vector<api::Candidate> list;
    if (auto d = api::DecodeValue(*raw, list); !d) return Fail(d.error());
    if (list.empty()) {
      Write(stdout, "no suggested devices\n");
      return Ok();
    }
    // One line per candidate, with its introducers joined by commas: a and b give "via a, b". A
    // candidate that is both ignored and requested is marked as ignored, because that test comes
    // first.
    for (const auto& c : list) {
      std::string via;
      for (const auto& v : c.introduced_by) via += (via.empty() ? "" : ", ") + v;
      Write(stdout, fmt::format("{}  {}  via {} ({}){}\n", ForTerminal(c.id, tty), ForTerminal(c.name, tty),
                                ForTerminal(via, tty), ForTerminal(c.backend_id, tty),
                                c.ignored ? "  [ignored]" : c.requested ? "  [pairing requested]" : ""));
    }
    return Ok();
  }
  // The id alone is not enough here: the backend id, which the list shows in parentheses, must be
  // given too.
  if (action == "pair") {
    if (args.size() != 2) return Fail(UsageError("usage: kivo device suggest pair <id> <backend-id>"));
    auto r = client.PairCandidate(ctx, args[0], args[1]);
    if (!r) return Fail(r.error());
    Write(stdout, fmt::format("requested {}; it connects once both sides approve.\nFingerprint: {}  (compare it on both "
                              "devices)\n",
                              ForTerminal(r->peer.name, tty), ForTerminal(r->fingerprint, tty)));
    return Ok();
  }
  if (action == "ignore" || action == "restore") {
    if (args.size() != 1) return Fail(UsageError(fmt::format("usage: kivo device suggest {} <id>", action)));
    // Both actions share one call; the flag is true for ignore and false for restore.
    if (auto st = client.IgnoreCandidate(ctx, args[0], action == "ignore"); !st) return st;
    Write(stdout, "ok\n");
    return Ok();
  }
  return Fail(UsageError("usage: kivo device suggest [list | pair <id> <backend-id> | ignore <id> | restore <id>]"));
}

// Accepts integers from 1 up and writes `out` on success only, so "0", "-3" and text that ParseInt
// rejects leave the caller's value untouched. DevicePath and ChannelManage use it for revisions.
bool ParsePositive(std::string_view s, int64_t* out) {
  auto v = textutil::ParseInt<int64_t>(s);
  if (!v || *v < 1) return false;
  *out = *v;
  return true;
}

Status DevicePath(const Ctx& ctx, api::Client& client, const Args& args) {
  if (args.size() < 3) {
    return Fail(Error::New("usage: kivo device path pause|resume|remove|policy BINDING_ID REVISION [--text DIR] "
                           "[--images DIR] [--files DIR]"));
  }
  // The revision is checked before the action, so a command with both wrong reports the revision.
  int64_t revision = 0;
  if (!ParsePositive(args[2], &revision)) return Fail(Error::New("positive binding revision required"));
  const std::string& action = args[0];
  const std::string& id = args[1];
  if (action == "pause" || action == "resume" || action == "remove") {
    if (args.size() > 3) return Fail(Error::New("usage: kivo device path pause|resume|remove BINDING_ID REVISION"));
    // Removal returns the client's status as it is and prints nothing on success, unlike pause and
    // resume, which print the updated binding as JSON.
    if (action == "remove") return client.RemoveBinding(ctx, id, revision);
    // This edit sets `enabled` and leaves `policy` alone, while the policy action further down
    // does the reverse.
    api::BindingEdit e;
    e.revision = revision;
    e.enabled = action == "resume";
    auto b = client.SetBindingSync(ctx, id, e);
    if (!b) return Fail(b.error());
    WriteJsonLine(stdout, *b);
    return Ok();
  }
  if (action != "policy") return Fail(Error::New("unknown binding action"));
  if (args.size() == 3) {
    return Fail(Error::New(
        "usage: kivo device path policy BINDING_ID REVISION [--text DIR] [--images DIR] [--files DIR]"));
  }
  // The directions are built in three layers: these defaults, then the policy the status lists for
  // this binding, then the flags. With images stored as disabled and text and files as
  // bidirectional, `--text send_only` sends send_only, disabled and bidirectional for text, images
  // and files.
  Json policy{{"text", "bidirectional"}, {"images", "bidirectional"}, {"files", "bidirectional"}};
  if (auto st = client.GetStatus(ctx)) {
    for (const auto& p : st->peers) {
      for (const auto& b : p.bindings) {
        // The presence test must come before the lookup, since indexing a const JSON object with a
        // missing key is undefined behaviour. Bindings that don't match or have no policy object
        // are skipped.
        if (StrOf(b, "id") != id || !b.contains("policy") || !b["policy"].is_object()) continue;
        for (const char* k : {"text", "images", "files"}) {
          // A kind with no direction in the stored policy counts as bidirectional.
          std::string v = StrOf(b["policy"], k);
          policy[k] = v.empty() ? "bidirectional" : v;
        }
      }
    }
  }
  // Flags and directions are read in pairs from index 3. A repeated flag overwrites the earlier
  // value, so the last one wins. All pairs are checked before the edit is sent, so one bad pair
  // means no change at all.
  for (size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      return Fail(Error::New("missing direction value (bidirectional|send_only|receive_only|disabled)"));
    }
    const std::string& dir = args[i + 1];
    if (dir != "bidirectional" && dir != "send_only" && dir != "receive_only" && dir != "disabled") {
      return Fail(Error::New(fmt::format(
          "invalid sync direction {} (want bidirectional|send_only|receive_only|disabled)", Quote(dir))));
    }
    const std::string& flag = args[i];
    if (flag == "--text") {
      policy["text"] = dir;
    } else if (flag == "--images") {
      policy["images"] = dir;
    } else if (flag == "--files") {
      policy["files"] = dir;
    } else {
      return Fail(Error::New(fmt::format("unknown policy flag {}", Quote(flag))));
    }
  }
  api::BindingEdit e;
  e.revision = revision;
  e.policy = policy;
  auto b = client.SetBindingSync(ctx, id, e);
  if (!b) return Fail(b.error());
  WriteJsonLine(stdout, *b);
  return Ok();
}

}  // namespace

// `sub` is the command name without the leading "device ", which the final error puts back.
// Actions with one required argument are handled in place, and the rest go to their own handlers.
Status RunDeviceCommand(const Ctx& ctx, api::Client& client, std::string_view sub, const Args& args) {
  if (sub == "list") return DeviceList(ctx, client, args);
  if (sub == "addr") return DeviceAddr(ctx, client, args);
  if (sub == "remove") {
    if (args.size() != 1) return Fail(UsageError("usage: kivo device remove <id>"));
    if (auto st = client.Unpair(ctx, args[0]); !st) return st;
    Write(stdout, "removed\n");
    return Ok();
  }
  if (sub == "reject") {
    if (args.size() != 1) return Fail(Error::New(fmt::format("usage: {} device reject <request-id>", KivoCommandPrefix())));
    if (auto st = client.Reject(ctx, args[0]); !st) return st;
    Write(stdout, "rejected\n");
    return Ok();
  }
  if (sub == "approve") return DeviceApprove(ctx, client, args);
  if (sub == "rename") return DeviceRename(ctx, client, args);
  if (sub == "backends") return DeviceBackends(ctx, client, args);
  if (sub == "path") return DevicePath(ctx, client, args);
  if (sub == "add") {
    auto pa = ParsePairingArgs(args, "usage: kivo device add [CODE|TICKET] [--backend INSTANCE] [--no-qr]");
    if (!pa) return Fail(pa.error());
    // Any word, meaning a code or a ticket, makes this device join an existing invitation; with no
    // word it creates one. `no_qr` is passed on only when inviting.
    if (!pa->words.empty()) return RunDeviceAddJoin(ctx, client, pa->words, pa->backend);
    return RunDeviceAddInvite(ctx, client, pa->backend, pa->no_qr);
  }
  // The single-word spellings are rewritten into the form DeviceSuggest parses: `suggest-pair X Y`
  // becomes the arguments `pair X Y`. Plain `suggest` goes through unchanged and brings its own
  // action word, if any.
  Args with = args;
  if (sub == "suggestions") with.insert(with.begin(), "list");
  if (sub == "suggest-pair") with.insert(with.begin(), "pair");
  if (sub == "suggest-ignore") with.insert(with.begin(), "ignore");
  if (sub == "suggest-restore") with.insert(with.begin(), "restore");
  if (sub == "suggest" || sub.starts_with("suggest")) return DeviceSuggest(ctx, client, with);
  return Fail(Error::New(fmt::format("unknown command {} (try `kivo help`)", Quote("device " + std::string(sub)))));
}

// --- channels ---

namespace {

// Prints the reply as JSON on request or when stdout isn't styled, else the prepared text. Callers
// build `text` before that choice is made, and can format it for a terminal because it is shown
// only on styled output.
void PrintChannel(const Json& raw, bool json, std::string_view text) {
  if (json || !StdoutStyled()) {
    WriteJsonLine(stdout, raw);
  } else {
    Write(stdout, text);
  }
}

std::string Check() { return Styled(Style::kSuccess, "✓", StdoutStyled()); }

Status ChannelPair(const Ctx& ctx, api::Client& client, const Args& args) {
  bool json = JsonOutput(), resume = false;
  std::vector<std::string> pos;
  const char* usage = "usage: kivo channel pair <instance> [--resume] [--json]";
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--resume") {
      resume = true;
    } else if (a.starts_with("-")) {
      return Fail(UsageError(usage));
    } else {
      pos.push_back(a);
    }
  }
  // The instance is the sole positional argument. A pairing code added on the command line is
  // refused as a usage error, so the code has to come from standard input.
  if (pos.size() != 1) return Fail(UsageError(usage));
  api::ChannelPairRequest req;
  req.backend_id = pos[0];
  req.resume = resume;
  // A resumed pairing skips the prompt and sends no newly entered code.
  if (!resume) {
    SecretBytes input;
    if (IsTerminalFd(0)) {
      // A Ctrl+C at this prompt ends the command with nothing sent.
      auto line = ReadPassphrase(ctx, 0, true,
                                 "Enter the provider pairing code. Pairing enables clipboard sync with the provider: ");
      // Written before the result is checked, so that an error message also starts on its own
      // line.
      Write(stderr, "\n");
      if (!line) {
        if (ctx.Done()) return Fail(*ctx.Err());
        return Fail(Error::New("provide the six-digit pairing code on standard input"));
      }
      input = std::move(*line);
    } else {
      // Eight bytes are enough for a six-character code followed by CR LF.
      auto data = ReadAllCapped(ctx, 0, 8);
      if (!data) return Fail(Error::New("provide the six-digit pairing code on standard input"));
      input = SecretBytes(*data);
      // Overwrites the plain buffer once `input` has been built from it, so this copy of the code
      // doesn't linger. The order matters: filling first would hand on zeros.
      std::fill(data->begin(), data->end(), '\0');
    }
    // `code` is a view into `input`, so `input` must stay alive until the code is copied into the
    // request. The loops trim whitespace at both ends: "123456\r\n" shrinks from 8 bytes to 6. The
    // cast is needed because isspace is undefined for negative char values.
    std::string_view code = input.view();
    while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
    while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
    // Only the length is tested here, after trimming.
    if (code.size() != 6) return Fail(Error::New("provide the six-digit pairing code on standard input"));
    req.code = std::string(code);
  }
  auto raw = Call(ctx, client, "POST", "/v1/channels/pair", api::Encode(req));
  // Done before the result is looked at, so the request's copy of the code is overwritten on
  // failure too.
  std::fill(req.code.begin(), req.code.end(), '\0');
  if (!raw) return Fail(raw.error());
  PrintChannel(*raw, json,
               fmt::format("{} paired channel {} ({})\n", Check(), ForTerminal(StrOf(*raw, "name"), true),
                           ForTerminal(StrOf(*raw, "id"), true)));
  return Ok();
}

Status ChannelAdd(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("channel add");
  bool json = false;
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  const char* usage = "usage: kivo channel add <instance> <name> [--json]";
  if (!pos) return Fail(IsHelpRequest(pos.error()) ? pos.error() : UsageError(usage));
  // The name must be a single argument, so one with spaces needs quoting; unlike `device rename`,
  // extra words aren't joined.
  if (pos->size() != 2) return Fail(UsageError(usage));
  auto raw = Call(ctx, client, "POST", "/v1/channels", api::Encode(api::ChannelAdd{(*pos)[0], (*pos)[1]}));
  if (!raw) return Fail(raw.error());
  PrintChannel(*raw, json,
               fmt::format("{} added channel {} ({})\n", Check(), ForTerminal(StrOf(*raw, "name"), true),
                           ForTerminal(StrOf(*raw, "id"), true)));
  return Ok();
}

Status ChannelManage(const Ctx& ctx, api::Client& client, const Args& words) {
  if (words.empty()) return Fail(UsageError("usage: kivo channel pause|resume|remove <id> <revision> [--json]"));
  const std::string action = words[0];
  FlagSet fs("channel " + action);
  bool json = false;
  fs.Bool("json", &json, JsonOutput());
  // Word 0 is the action, so parsing starts after it. The action itself is checked last: an
  // unknown one with a valid id and revision reaches the final error, while wrong arguments are
  // reported first.
  auto pos = ParseInterspersed(fs, Args(words.begin() + 1, words.end()));
  const std::string usage = fmt::format("usage: kivo channel {} <id> <revision>", action);
  if (!pos) return Fail(IsHelpRequest(pos.error()) ? pos.error() : UsageError(usage));
  if (pos->size() != 2) return Fail(UsageError(usage));
  int64_t revision = 0;
  if (!ParsePositive((*pos)[1], &revision)) return Fail(UsageError("invalid channel revision"));
  const std::string& id = (*pos)[0];
  if (action == "pause" || action == "resume") {
    auto seg = api::SegmentOf(id, "channel id");
    if (!seg) return Fail(seg.error());
    api::ChannelUpdate u;
    u.revision = revision;
    u.enabled = action == "resume";
    auto raw = Call(ctx, client, "PATCH", "/v1/channels/" + *seg, api::Encode(u));
    if (!raw) return Fail(raw.error());
    // Adding "d" turns the action into its past form, "paused" or "resumed"; another action in
    // this branch would have to fit that pattern.
    PrintChannel(*raw, json, fmt::format("{} channel {} {}d\n", Check(), ForTerminal(StrOf(*raw, "id"), true), action));
    return Ok();
  }
  if (action == "remove") {
    if (auto st = client.RemoveChannel(ctx, id, revision); !st) return st;
    // The client call yields just a status, so the JSON for a removal is made here from the id
    // that was typed. It is printed only when JSON was asked for; unstyled output alone still gets
    // the plain word.
    if (json) {
      WriteJsonLine(stdout, Json{{"id", id}, {"removed", true}});
    } else {
      Write(stdout, "removed\n");
    }
    return Ok();
  }
  return Fail(UsageError("expected pause, resume, or remove"));
}

}  // namespace

Status RunChannelCommand(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args) {
  if (name == "channel pair") return ChannelPair(ctx, client, args);
  if (name == "channel add" || name == "device channel-add") return ChannelAdd(ctx, client, args);
  // For `device channel` the action is already the first argument, so nothing has to be added.
  if (name == "device channel") return ChannelManage(ctx, client, args);
  Args with = args;
  // Recovers the action from the name by cutting the 8 characters of "channel ": `channel pause`
  // yields "pause", which goes in front of the arguments. Names that get this far must have that
  // prefix, and substr throws if the name is shorter than 8 characters.
  with.insert(with.begin(), name.substr(std::string_view("channel ").size()));
  return ChannelManage(ctx, client, with);
}

}  // namespace kivo::cli
