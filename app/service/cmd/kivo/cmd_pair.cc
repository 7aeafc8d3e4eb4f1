// kivo pair and kivo device add: the arguments, the menu, joining with a
// code or ticket, showing a code without a terminal (held while the code
// lasts), and the report and wait after a non-interactive join.
#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/feedback.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/pairing.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/session.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

// Reads one line from standard input and joins with it. Cancelling, end of input and a blank line
// all end as an incomplete pairing, while other read errors keep their cause.
Status PromptAndJoin(const Ctx& ctx, api::Client& client, const std::string& backend) {
  Write(stderr, "Enter 6-digit code or kivo-pair: ticket: ");
  auto line = ReadLineContext(ctx, 0);
  if (!line) {
    if (ctx.Done() || line.error().Is(kEndOfInput)) {
      Write(stderr, "\n");
      return Fail(IncompleteError("pairing cancelled"));
    }
    return Fail(Wrapf("read pairing input: " + line.error().Text(), line.error()));
  }
  // A line without its newline was cut off by the end of input. What was typed so far, such as
  // "1234", is treated as a cancelled entry and not sent as a code.
  if (!line->ends_with('\n')) {
    Write(stderr, "\n");
    return Fail(IncompleteError("pairing cancelled"));
  }
  std::vector<std::string> words;
  size_t i = 0;
  // Splits on whitespace, so "123 456" becomes two words, as the shell would have passed them.
  // RunDeviceAddJoin puts a code back together and insists on a single word for a ticket.
  while (i < line->size()) {
    while (i < line->size() && std::isspace(static_cast<unsigned char>((*line)[i]))) ++i;
    size_t start = i;
    while (i < line->size() && !std::isspace(static_cast<unsigned char>((*line)[i]))) ++i;
    if (i > start) words.push_back(line->substr(start, i - start));
  }
  if (words.empty()) return Fail(IncompleteError("pairing cancelled"));
  return RunDeviceAddJoin(ctx, client, words, backend);
}

}  // namespace

// Splits the arguments into options and words. An unknown option, a repeated --backend, or one
// with a missing or empty value fails with the caller's usage text, so that kivo pair and other
// callers can each show their own. The words are not checked here.
Result<PairingArgs> ParsePairingArgs(const Args& args, std::string_view usage) {
  PairingArgs out;
  bool backend_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-qr") {
      out.no_qr = true;
      continue;
    }
    if (a == "--backend" || a.starts_with("--backend=")) {
      std::string value;
      if (a == "--backend") {
        if (i + 1 >= args.size()) return Fail(UsageError(std::string(usage)));
        // The value is the following argument, and advancing i keeps the loop from also collecting
        // it as a code word.
        value = args[++i];
      } else {
        value = a.substr(std::string_view("--backend=").size());
      }
      if (backend_given || value.empty()) return Fail(UsageError(std::string(usage)));
      backend_given = true;
      out.backend = value;
      continue;
    }
    if (a.starts_with("-")) return Fail(UsageError(std::string(usage)));
    out.words.push_back(a);
  }
  return out;
}

// Words on the command line mean a join and need no menu. Without words, a non-interactive run
// shows a code directly, and an interactive one asks; the menu depends on whether requests are
// already waiting.
Status RunPairCommand(const Ctx& ctx, api::Client& client, const Args& args) {
  auto pa = ParsePairingArgs(args, "usage: kivo pair [CODE|TICKET] [--backend INSTANCE] [--no-qr]");
  if (!pa) return Fail(pa.error());
  if (!pa->words.empty()) return RunDeviceAddJoin(ctx, client, pa->words, pa->backend);
  if (!InteractiveRun()) return RunDeviceAddInvite(ctx, client, pa->backend, pa->no_qr);
  auto st = client.GetStatus(ctx);
  if (!st) return Fail(st.error());
  // The menu goes to stderr, so descriptor 2 decides how a peer's name is prepared for display.
  // The name comes from another device and passes through ForTerminal before it is printed.
  const bool tty = IsTerminalFd(2);
  if (!st->pending.empty()) {
    if (st->pending.size() == 1) {
      Write(stderr, fmt::format("You have 1 pending pairing request from {}.\n", Quote(ForTerminal(st->pending[0].name, tty))));
    } else {
      Write(stderr, fmt::format("You have {} pending pairing requests.\n", st->pending.size()));
    }
    Write(stderr,
          "  [1] Review pending request(s) (default)\n  [2] Show a new pairing code\n  [3] Enter a code or ticket from "
          "another device\n");
    // Pressing Enter selects "1", which here means reviewing the waiting requests. In the shorter
    // menu below the same key shows a new code, so each menu needs its own mapping.
    auto c = PromptChoice(ctx, "Choice [1]: ", {"1", "2", "3"}, "1");
    if (!c) return Fail(c.error());
    if (*c == "1") return RunInteractiveApprove(ctx, client, {});
    if (*c == "2") return RunInteractiveInvite(ctx, client, pa->backend, pa->no_qr);
    return PromptAndJoin(ctx, client, pa->backend);
  }
  Write(stderr, "Pair a device:\n  [1] Show a pairing code (default)\n  [2] Enter a code or ticket from another device\n");
  auto c = PromptChoice(ctx, "Choice [1]: ", {"1", "2"}, "1");
  if (!c) return Fail(c.error());
  if (*c == "1") return RunInteractiveInvite(ctx, client, pa->backend, pa->no_qr);
  return PromptAndJoin(ctx, client, pa->backend);
}

// Decides from the words alone whether they are a code or a ticket, joins through the matching
// call, and hands the result to the interactive or the plain finish.
Status RunDeviceAddJoin(const Ctx& ctx, api::Client& client, const std::vector<std::string>& words,
                        const std::string& backend) {
  std::string joined;
  for (const auto& w : words) joined += w;
  std::string digits;
  for (char c : joined) {
    // Separators are dropped so that "123-456", "123 456" and the two words "123" and "456" all
    // become "123456". The stripped text is used for a code only; a ticket keeps its hyphens.
    if (c != '-' && c != ' ') digits.push_back(c);
  }
  const bool interactive = InteractiveRun();
  const bool is_code =
      digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A placeholder that both branches replace before it is read.
  Result<api::PairResult> r = Fail(Error::New("no join"));
  if (is_code) {
    std::unique_ptr<Spinner> spinner;
    if (interactive) spinner = StartSpinner("Connecting with pairing code…");
    r = client.JoinVia(ctx, digits, backend);
    // The spinner is stopped before the result is looked at, so that an error or the next prompt
    // does not share its line.
    if (spinner) spinner->Stop();
  } else {
    // Anything that is not six digits must be a single ticket word. No words at all also ends
    // here, since an empty string is no code.
    if (words.size() != 1) {
      return Fail(UsageError("usage: kivo device add [6-digit code | ticket] [--backend INSTANCE]"));
    }
    std::string ticket = words[0];
    while (!ticket.empty() && std::isspace(static_cast<unsigned char>(ticket.back()))) ticket.pop_back();
    while (!ticket.empty() && std::isspace(static_cast<unsigned char>(ticket.front()))) ticket.erase(0, 1);
    std::unique_ptr<Spinner> spinner;
    if (interactive) spinner = StartSpinner("Connecting with pairing ticket…");
    r = client.PairVia(ctx, ticket, backend);
    if (spinner) spinner->Stop();
  }
  if (!r) return Fail(r.error());
  if (interactive) return FinishInteractivePairing(ctx, client, backend, *r);
  return FinishPairing(ctx, client, *r);
}

// Creates a code, prints it with instructions, and then keeps it alive if need be. An interactive
// run goes to its own flow instead.
Status RunDeviceAddInvite(const Ctx& ctx, api::Client& client, const std::string& backend, bool no_qr) {
  if (InteractiveRun()) return RunInteractiveInvite(ctx, client, backend, no_qr);
  auto code = client.NewCodeVia(ctx, backend);
  if (!code) return Fail(code.error());
  std::string plain = code->code;
  // Display() gives the form for reading, while the suggested command uses the code without
  // hyphens.
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  Write(stdout, fmt::format("{}\n\nOn the other device, enter this code in the app or run `kivo device add {}`.\n",
                            code->Display(), plain));
  Write(stdout, fmt::format("Valid until {}, for one device. After it joins, run `{} device list` on this device to find "
                            "its request.\nCompare the fingerprints and approve on both devices.\n",
                            ClockTextOf(code->expires_at_ms), KivoCommandPrefix()));
  // HoldInvitation may block until the code expires. When stdout is a pipe or a file the text
  // could sit in the buffer all that time, so it is flushed first.
  std::fflush(stdout);
  // The code is passed on exactly as received, not in its stripped form, because it is compared
  // with what GetCode returns.
  return HoldInvitation(ctx, client, code->code, code->expires_at_ms);
}

// Waits while the code is valid, because a temporary service ends with this command and would take
// the code with it. A service that runs on its own needs no holding, so the function returns at
// once. Success means that a device joined; expiry, replacement and interruption come back as
// incomplete.
Status HoldInvitation(const Ctx& ctx, api::Client& client, const std::string& code, int64_t expires_at_ms) {
  if (!ServiceIsTemporary()) return Ok();
  Write(stderr, fmt::format("Keep this command running until the other device joins or the code expires at {}.\nFor a "
                            "background service, run `{} daemon start` before generating a code.\n",
                            ClockTextOf(expires_at_ms), KivoCommandPrefix()));
  // One second is added to the expiry, so the wait does not end before the code itself has. A code
  // valid until 12:00:00 is held until 12:00:01.
  auto [hctx, cancel] = runtime::Context::WithDeadline(ctx, runtime::FromUnixMs(expires_at_ms) + 1s);
  Status result = Ok();
  for (;;) {
    // This is both the one-second pause between polls and the exit test: it returns true once the
    // deadline passes or the parent is cancelled. Only the parent ctx can tell the two apart, so
    // it is asked which message applies.
    if (hctx.WaitFor(1s)) {
      result = ctx.Done() ? Fail(IncompleteError("pairing cancelled; the code is no longer held"))
                          : Fail(IncompleteError("pairing code expired"));
      break;
    }
    auto cur = client.GetCode(hctx);
    if (!cur) {
      // A request cut off by the deadline or an interrupt is not a service error. Going round
      // again lets the wait above see the ended context and choose the right message.
      if (hctx.Done()) continue;
      result = Fail(cur.error());
      break;
    }
    // The same code is still current, so nobody has used it yet.
    if (cur->code == code) continue;
    // The code is gone: used by a device that joined (its request now
    // waits here), or replaced or cancelled.
    auto st = client.GetStatus(ctx);
    // A pending request marked by_code shows that the code was used. If there is none, or the
    // status cannot be read, the code counts as replaced or cancelled.
    bool joined = st && std::any_of(st->pending.begin(), st->pending.end(), [](const auto& p) { return p.by_code; });
    if (!joined) result = Fail(IncompleteError("pairing code was replaced or cancelled"));
    break;
  }
  cancel();
  return result;
}

// Reports a join made without prompts. If no approval is awaited the pairing is done; otherwise it
// prints the approval steps for both devices and goes on to wait.
Status FinishPairing(const Ctx& ctx, api::Client& client, const api::PairResult& r) {
  const bool tty = IsTerminalFd(1);
  const std::string name = ForTerminal(r.peer.name, tty), id = ForTerminal(r.peer.id, tty);
  const std::string fp = ForTerminal(r.fingerprint, tty);
  if (!r.awaiting) {
    Write(stdout, fmt::format("paired with {} ({})\n", name, id));
    return Ok();
  }
  Write(stdout, fmt::format("Pairing with {} ({}) is pending.\nFingerprint: {}  (compare it with the fingerprint on the "
                            "other device)\n",
                            name, id, fp));
  Write(stdout, "Compare the fingerprints on both devices before running either approval command.\n");
  auto st = client.GetStatus(ctx);
  // Without this device's own name and id the exact command for the other side cannot be written,
  // so the text falls back to telling the user to look the request up on each device.
  if (!st || st->id.empty()) {
    Write(stdout, fmt::format("On {}, find the request from this device in the app or run `kivo device list`.\n", name));
    Write(stdout, fmt::format("On this device, run `{} device list` to check for a request from {}.\n",
                              KivoCommandPrefix(), name));
  } else {
    // The commands name the fingerprint as a placeholder: pasting a ready
    // fingerprint would approve without anyone comparing it.
    Write(stdout, fmt::format("On {}, approve the request from {}.\n  kivo device approve {} '<fingerprint you "
                              "compared>'\n",
                              name, ForTerminal(st->name, tty), ForTerminal(st->id, tty)));
    // The local approval command is printed only if the peer's request is already listed here,
    // because approving an unknown id would have nothing to act on.
    for (const auto& p : st->pending) {
      if (p.id != r.peer.id) continue;
      Write(stdout, fmt::format("On this device, approve the request from {}.\n  {} device approve {} '<fingerprint "
                                "you compared>'\n",
                                name, KivoCommandPrefix(), id));
      break;
    }
  }
  // The wait that follows can be long, and the instructions must reach the user before it starts.
  std::fflush(stdout);
  return AwaitPairing(ctx, client, r);
}

// Keeps a temporary service alive until the peer connects, for at most kPairingConnectWait. With a
// lasting service it returns at once, since approval can then happen after this command has ended.
Status AwaitPairing(const Ctx& ctx, api::Client& client, const api::PairResult& r) {
  if (!ServiceIsTemporary()) return Ok();
  const std::string limit = FormatDuration(std::chrono::nanoseconds(kPairingConnectWait).count());
  const bool tty = IsTerminalFd(2);
  Write(stderr, fmt::format("Waiting up to {} to connect to {}. Please keep this command running.\nUse a second "
                            "terminal to approve on this device. Ctrl+C stops this wait and releases the temporary "
                            "service.\n",
                            limit, ForTerminal(r.peer.name, tty)));
  const std::string hint = fmt::format("Run `{} daemon start` on this device, then retry with a fresh pairing code or "
                                       "ticket from {}.",
                                       KivoCommandPrefix(), ForTerminal(r.peer.name, tty));
  auto [wctx, cancel] = runtime::Context::WithTimeout(ctx, kPairingConnectWait);
  auto peer = PollPairingConnection(wctx, client, r.peer.id, {}, {});
  // Must be worked out before cancel(), which ends wctx too and would make each failure look like
  // a timeout. An interrupt also ends wctx through its parent, hence the second condition.
  const bool timed_out = wctx.Done() && !ctx.Done();
  cancel();
  if (peer) {
    // This line goes to stdout and the earlier ones to stderr, so the terminal check is made again
    // for descriptor 1.
    const bool out_tty = IsTerminalFd(1);
    Write(stdout, fmt::format("approved: connected to {} ({})\n", ForTerminal(r.peer.name, out_tty),
                              ForTerminal(r.peer.id, out_tty)));
    return Ok();
  }
  // The causes are tested from the outside in. An interrupt or a timeout also makes the poll fail,
  // so its error is consulted only after both have been ruled out.
  if (ctx.Done()) return Fail(IncompleteError("interrupted; the temporary service is stopping. " + hint));
  if (timed_out) {
    return Fail(IncompleteError(
        fmt::format("pairing did not connect within {}; the temporary service is stopping. {}", limit, hint)));
  }
  if (peer.error().Is(api::kServiceNotRunning)) {
    return Fail(IncompleteError("the service stopped before approval; the request may remain pending"));
  }
  return Fail(peer.error());
}

}  // namespace kivo::cli
