// Pairing as a conversation on the terminal: show a code and wait for a
// join, choose a pending request, show the pairing card, ask y/r/n,
// approve or reject, and wait for the connection.
#include <time.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/feedback.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/pairing.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Error Cancelled(std::string_view text) { return IncompleteError(std::string(text)); }

std::string OriginText(const api::PendingPeer& p) {
  // A service that does not say how the ticket was held meant the code.
  if (p.by_code) return p.pair_method == "ticket" ? "used a pairing ticket" : "used pairing code";
  if (!p.via.empty()) return "introduced by " + p.via;
  return "connected directly";
}

// Reads one answer; Ctrl+C, end of input and an unfinished line cancel
// with `cancel_text`.
Result<std::string> ReadAnswer(const Ctx& ctx, std::string_view cancel_text, std::string_view fail_prefix) {
  auto line = ReadLineContext(ctx, 0);
  if (!line) {
    if (ctx.Done() || line.error().Is(kEndOfInput)) {
      Write(stderr, "\n");
      return Fail(Cancelled(cancel_text));
    }
    return Fail(Wrapf(std::string(fail_prefix) + line.error().Text(), line.error()));
  }
  if (!line->ends_with('\n')) {
    Write(stderr, "\n");
    return Fail(Cancelled(cancel_text));
  }
  return Lower(TrimSpace(*line));
}

enum class Decision { kApprove, kReject };

Result<Decision> ConfirmPairingDecision(const Ctx& ctx) {
  Write(stderr, "Compare all 8 groups on both devices.\n");
  for (;;) {
    Write(stderr, "[y] Approve   [r] Reject   [n] Later (default: n): ");
    auto a = ReadAnswer(ctx, "pairing cancelled before local approval", "read pairing confirmation: ");
    if (!a) return Fail(a.error());
    if (a->empty() || *a == "n" || *a == "no") return Fail(Cancelled("pairing cancelled before local approval"));
    if (*a == "y" || *a == "yes") return Decision::kApprove;
    if (*a == "r" || *a == "reject") return Decision::kReject;
    Write(stderr, "Enter y to approve, r to reject, or n to decide later.\n");
  }
}

Status WaitForInteractivePairing(const Ctx& ctx, api::Client& client, const std::vector<std::string>& bindings,
                                 const std::map<std::string, int64_t>& noted, const std::string& id,
                                 const std::string& name) {
  const std::string limit = FormatDuration(std::chrono::nanoseconds(kPairingConnectWait).count());
  auto spinner = StartSpinner(fmt::format("Approved on this device. Approve on {}. Waiting up to {} for a connection…",
                                          Quote(ForTerminal(name, true)), limit));
  auto [wctx, cancel] = runtime::Context::WithTimeout(ctx, kPairingConnectWait);
  auto peer = PollPairingConnection(wctx, client, id, bindings, noted);
  const bool timed_out = wctx.Done() && !ctx.Done();
  cancel();
  spinner->Stop();
  if (peer) {
    const bool tty = IsTerminalFd(1);
    Write(stdout, fmt::format("approved: connected to {} ({})\n", ForTerminal(peer->name, tty), ForTerminal(peer->id, tty)));
    return Ok();
  }
  if (ctx.Done()) return Fail(Cancelled("approved on this device; interrupted while waiting for a connection"));
  if (timed_out) return Fail(Cancelled("approved on this device; pairing did not connect within " + limit));
  if (peer.error().Is(api::kServiceNotRunning)) {
    return Fail(Cancelled("approved on this device; the service stopped before the connection opened"));
  }
  return Fail(peer.error());
}

Status ReviewPendingInteractive(const Ctx& ctx, api::Client& client, const std::string& id,
                                const std::string& expected_fp, const std::string& backend) {
  for (;;) {
    auto st = client.GetStatus(ctx);
    if (!st) return Fail(st.error());
    const api::PendingPeer* req = nullptr;
    for (const auto& p : st->pending) {
      if (p.id == id) {
        req = &p;
        break;
      }
    }
    std::vector<std::string> pending_bindings;
    if (req != nullptr) {
      for (const auto& path : req->paths) {
        if (StrOf(path, "state") != "pending") continue;
        if (!backend.empty() && StrOf(path, "instance_id") != backend) continue;
        pending_bindings.push_back(StrOf(path, "id"));
      }
    }
    if (req != nullptr && !pending_bindings.empty()) {
      const bool no_bindings = !req->bindings || req->bindings->empty();
      if (!expected_fp.empty() && (req->fingerprint.empty() || req->fingerprint != expected_fp || no_bindings)) {
        return Fail(Cancelled("the pairing request no longer matches this join; start again with a fresh code"));
      }
      if (req->fingerprint.empty() || no_bindings) {
        return Fail(Cancelled("the pairing request is incomplete; refresh and try again"));
      }
      Write(stderr, PairingCard(*req, StderrStyled()));
      auto d = ConfirmPairingDecision(ctx);
      if (!d) return Fail(d.error());
      const bool tty = IsTerminalFd(1);
      if (*d == Decision::kReject) {
        if (auto r = client.Reject(ctx, req->id); !r) return r;
        Write(stdout, fmt::format("rejected {} ({})\n", ForTerminal(req->name, tty), ForTerminal(req->id, tty)));
        return Ok();
      }
      std::map<std::string, int64_t> noted;
      for (const auto& path : req->paths) noted[StrOf(path, "id")] = IntOf(path, "last_active_ms");
      api::Approval a;
      a.fingerprint = req->fingerprint;
      a.revision = req->revision;
      a.bindings = req->bindings;
      auto approved = client.Approve(ctx, req->id, a);
      if (!approved) {
        std::string reason = api::ReasonOf(approved.error());
        if (reason == "conflict" || reason == "not_found") {
          Write(stderr, "Pairing request changed. Review it again.\n");
          continue;
        }
        return Fail(approved.error());
      }
      return WaitForInteractivePairing(ctx, client, pending_bindings, noted, req->id, req->name);
    }
    for (const auto& p : st->peers) {
      if (p.id != id || (!expected_fp.empty() && p.fingerprint != expected_fp)) continue;
      std::vector<std::string> ours;
      for (const auto& b : p.bindings) {
        if (StrOf(b, "state") != "authorized") continue;
        if (!backend.empty() && StrOf(b, "instance_id") != backend) continue;
        ours.push_back(StrOf(b, "id"));
      }
      if (!ours.empty()) return WaitForInteractivePairing(ctx, client, ours, {}, p.id, p.name);
    }
    return Fail(Cancelled("the pairing request was removed or replaced"));
  }
}

}  // namespace

std::string ClockTextOf(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

bool InteractiveRun() { return !JsonOutput() && IsTerminalFd(0); }

Result<std::string> PromptChoice(const Ctx& ctx, std::string_view prompt, const std::vector<std::string>& choices,
                                 const std::string& def) {
  for (;;) {
    Write(stderr, prompt);
    auto a = ReadAnswer(ctx, "pairing cancelled", "read pairing choice: ");
    if (!a) return Fail(a.error());
    if (a->empty() && !def.empty()) return def;
    if (*a == "q" || *a == "quit") return Fail(Cancelled("pairing cancelled"));
    for (const auto& c : choices) {
      if (*a == c) return c;
    }
    std::string joined;
    for (const auto& c : choices) joined += (joined.empty() ? "" : "/") + c;
    Write(stderr, fmt::format("Enter one of [{}] or q to cancel.\n", joined));
  }
}

std::string FingerprintDisplay(std::string_view fingerprint, bool styled) {
  std::vector<std::string> groups;
  size_t i = 0;
  while (i < fingerprint.size()) {
    while (i < fingerprint.size() && std::isspace(static_cast<unsigned char>(fingerprint[i]))) ++i;
    size_t start = i;
    while (i < fingerprint.size() && !std::isspace(static_cast<unsigned char>(fingerprint[i]))) ++i;
    if (i > start) groups.emplace_back(fingerprint.substr(start, i - start));
  }
  if (groups.size() != 8) return "  " + Styled(Style::kBold, fingerprint, styled);
  auto line = [&](size_t from) {
    return groups[from] + " " + groups[from + 1] + " " + groups[from + 2] + " " + groups[from + 3];
  };
  return "  " + Styled(Style::kBold, line(0), styled) + "\n  " + Styled(Style::kBold, line(4), styled);
}

std::string PairingCard(const api::PendingPeer& p, bool styled) {
  const bool tty = IsTerminalFd(2);
  std::string out = fmt::format("\n{} Pairing request from {} ({})\n", Styled(Style::kSuccess, "✓", styled),
                                Quote(ForTerminal(p.name, tty)), ForTerminal(OriginText(p), tty));
  out += fmt::format("\n  Fingerprint:\n{}\n", FingerprintDisplay(ForTerminal(p.fingerprint, tty), styled));
  if (p.bindings && p.bindings->size() > 1) {
    out += "\n  Paths to approve:\n";
    for (const auto& path : p.paths) {
      if (StrOf(path, "state") == "pending") out += "    " + ForTerminal(StrOf(path, "instance_id"), tty) + "\n";
    }
  }
  out += "\n";
  return out;
}

Result<api::PeerStatus> PollPairingConnection(const Ctx& ctx, api::Client& client, const std::string& peer_id,
                                              const std::vector<std::string>& binding_ids,
                                              const std::map<std::string, int64_t>& noted) {
  for (;;) {
    auto st = client.GetStatus(ctx);
    if (!st) return Fail(st.error());
    bool keep_waiting = false;
    if (binding_ids.empty()) {
      for (const auto& p : st->pending) keep_waiting = keep_waiting || p.id == peer_id;
    }
    for (const auto& p : st->peers) {
      if (p.id != peer_id) continue;
      if (binding_ids.empty()) {
        if (p.connected) return p;
        keep_waiting = true;
        continue;
      }
      for (const auto& b : p.bindings) {
        std::string bid = StrOf(b, "id");
        if (StrOf(b, "state") != "authorized" ||
            std::find(binding_ids.begin(), binding_ids.end(), bid) == binding_ids.end()) {
          continue;
        }
        if (StrOf(b, "connection") == "connected") return p;
        if (!noted.empty()) {
          auto it = noted.find(bid);
          if (IntOf(b, "last_active_ms") > (it == noted.end() ? 0 : it->second)) return p;
        }
        keep_waiting = true;
      }
    }
    if (!keep_waiting) return Fail(Cancelled("the pairing request was removed or replaced"));
    if (ctx.WaitFor(200ms)) return Fail(*ctx.Err());
  }
}

std::optional<std::string> JoinedRequest(const std::map<std::string, NotedRequest>& noted,
                                         const std::vector<api::PendingPeer>& pending, bool code_used) {
  const api::PendingPeer* only = nullptr;
  int by_code = 0;
  for (const auto& p : pending) {
    if (!p.by_code) continue;
    auto it = noted.find(p.id);
    if (it == noted.end() || it->second.revision != p.revision || !it->second.by_code) return p.id;
    only = &p;
    ++by_code;
  }
  if (code_used && by_code == 1) return only->id;
  return std::nullopt;
}

Status RunInteractiveInvite(const Ctx& ctx, api::Client& client, const std::string& backend, bool no_qr) {
  std::map<std::string, NotedRequest> known;
  if (auto st = client.GetStatus(ctx)) {
    for (const auto& p : st->pending) known[p.id] = NotedRequest{p.revision, p.by_code};
  }
  auto code = client.NewCodeVia(ctx, backend);
  if (!code) return Fail(code.error());
  std::string plain = code->code;
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  Write(stdout, code->Display() + "\n");
  std::fflush(stdout);
  if (!no_qr) {
    std::string qr = RenderTerminalQR(code->code, TerminalWidth(2), StderrStyled());
    if (!qr.empty()) Write(stderr, "\n" + qr);
  }
  Write(stderr, fmt::format("\nOn the other device: scan the QR, enter {}, or run `{} pair {}`.\n", code->Display(),
                            KivoCommandPrefix(), plain));
  auto spinner = StartSpinner(fmt::format("Waiting for another device to join… (expires {}, Ctrl+C to cancel)",
                                          ClockTextOf(code->expires_at_ms)));
  auto [dctx, cancel] = runtime::Context::WithDeadline(
      ctx, runtime::FromUnixMs(code->expires_at_ms) + 1s);
  std::optional<runtime::TimePoint> empty_since;
  auto end = [&](Status st) {
    spinner->Stop();
    cancel();
    return st;
  };
  bool used = false;  // the code is no longer shown
  for (;;) {
    auto st = client.GetStatus(dctx);
    if (st) {
      if (auto joined = JoinedRequest(known, st->pending, used)) {
        spinner->Stop();
        cancel();
        return ReviewPendingInteractive(ctx, client, *joined, "", backend);
      }
    }
    auto cur = client.GetCode(dctx);
    // No code shown any more: the join used it up (or it ended).
    if (!cur) {
      if (auto r = api::AsRefusal(cur.error()); r && r->status == 404) cur = api::Code{};
    }
    used = cur && cur->code.empty();
    if (ctx.Done()) return end(Fail(Cancelled("pairing cancelled")));
    if (dctx.Done()) return end(Fail(Cancelled("pairing code expired")));
    if ((!st && st.error().Is(api::kServiceNotRunning)) || (!cur && cur.error().Is(api::kServiceNotRunning))) {
      return end(Fail(Cancelled("the service stopped while waiting for a device to join")));
    }
    if (cur) {
      if (!cur->code.empty() && cur->code != code->code) {
        return end(Fail(Cancelled("pairing code was replaced by a newer code")));
      }
      if (cur->code.empty()) {
        auto now = ctx.clock().Now();
        if (!empty_since) {
          empty_since = now;
        } else if (now - *empty_since > 2s) {
          return end(Fail(Cancelled("pairing code was cancelled or expired")));
        }
      }
    }
    if (dctx.WaitFor(200ms)) continue;
  }
}

Status RunInteractiveApprove(const Ctx& ctx, api::Client& client, const std::vector<std::string>& ids) {
  auto st = client.GetStatus(ctx);
  if (!st) return Fail(st.error());
  if (!ids.empty()) {
    for (const auto& p : st->pending) {
      if (p.id == ids[0]) return ReviewPendingInteractive(ctx, client, p.id, "", "");
    }
    return Fail(Error::New(fmt::format("no pending request for this ID on this device; run `{} device list` and use the "
                                       "ID under \"Waiting for your approval\" (approve any request on the other "
                                       "device there)",
                                       KivoCommandPrefix())));
  }
  if (st->pending.empty()) {
    Write(stdout, "No pending pairing requests.\n");
    return Ok();
  }
  if (st->pending.size() == 1) return ReviewPendingInteractive(ctx, client, st->pending[0].id, "", "");
  Write(stderr, "Pending pairing requests:\n");
  std::vector<std::string> choices;
  const bool tty = IsTerminalFd(2);
  for (size_t i = 0; i < st->pending.size(); ++i) {
    const auto& p = st->pending[i];
    Write(stderr, fmt::format("  [{}] {}  ({})\n", i + 1, ForTerminal(p.name, tty), ForTerminal(OriginText(p), tty)));
    choices.push_back(std::to_string(i + 1));
  }
  auto pick = PromptChoice(ctx, fmt::format("Select a request [1-{}, q to quit]: ", choices.size()), choices, "");
  if (!pick) return Fail(pick.error());
  return ReviewPendingInteractive(ctx, client, st->pending[std::stoul(*pick) - 1].id, "", "");
}

Status FinishInteractivePairing(const Ctx& ctx, api::Client& client, const std::string& backend,
                                const api::PairResult& r) {
  if (r.awaiting) return ReviewPendingInteractive(ctx, client, r.peer.id, r.fingerprint, backend);
  const bool tty = IsTerminalFd(1);
  Write(stdout, fmt::format("paired with {} ({})\n", ForTerminal(r.peer.name, tty), ForTerminal(r.peer.id, tty)));
  return Ok();
}

}  // namespace kivo::cli
