// kivo status: the profile, its service (probed directly, never started),
// this device, the clipboard abilities, the paired devices and the waiting
// pairing requests. The peer table and the waiting-requests block are also
// printed by `kivo device list`.
#include <algorithm>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/clipboard_hint.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/peers.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

// Turns a probe of the local service and one status reply into either a single JSON line or an
// aligned text report. RunStatus first gets past what can fail (arguments, paths, the probe, the
// directory match, the status request) and writes afterwards, so a run that returns an error has
// printed nothing here. The text helpers return strings and are handed the time and the terminal
// flag, so a report is built from one clock reading. Blocks with nothing to say come back as an
// empty string, which lets RunStatus append them without a check.
std::string KindLabel(std::string_view k) {
  if (k == "phone") return "Phone";
  if (k == "tablet") return "Tablet";
  if (k == "computer") return "Computer";
  return "Unknown";
}

std::string SystemLabel(std::string_view os) {
  if (os == "ios") return "iOS";
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  if (os == "android") return "Android";
  if (os == "windows") return "Windows";
  return "Unknown";
}

// The two halves fall back separately: kind "phone" with an unrecognised os gives "Phone ·
// Unknown", while a peer without device_info gives "Unknown" twice. External peers get a dash
// instead.
std::string DeviceLabel(const api::PeerStatus& p) {
  if (p.kind == "external") return "-";
  if (!p.device_info) return "Unknown · Unknown";
  return KindLabel(StrOf(*p.device_info, "kind")) + " · " + SystemLabel(StrOf(*p.device_info, "os"));
}

}  // namespace

// last_seen is in seconds and now_ms in milliseconds, hence the factor 1000. Zero or a negative
// last_seen means there was no contact.
std::string LastSeenText(int64_t last_seen, int64_t now_ms) {
  if (last_seen <= 0) return "never";
  int64_t elapsed_ms = now_ms - last_seen * 1000;
  // Rounds to the nearest second. Integer division cuts toward zero, so a negative span (a
  // last_seen ahead of this clock) is negated first to round the same way: 1499 ms gives 1, 1500
  // gives 2 and -1500 gives -2.
  int64_t secs = elapsed_ms >= 0 ? (elapsed_ms + 500) / 1000 : -((-elapsed_ms + 500) / 1000);
  return FormatDuration(secs * kSecond) + " ago";
}

// Folds the peer's bindings into one phrase. Bindings that are not authorized are skipped, and one
// connected binding outweighs any number that are still connecting.
std::string PeerStateSummary(const api::PeerStatus& p) {
  if (p.kind == "external") return p.enabled ? "enabled" : "disabled";
  bool online = false, reconnecting = false;
  std::string path;
  int64_t latency = 0;
  for (const auto& b : p.bindings) {
    if (StrOf(b, "state") != "authorized") continue;
    std::string conn = StrOf(b, "connection");
    if (conn == "connected") {
      online = true;
      std::string cp = StrOf(b, "connection_path");
      // The first usable path wins. An empty or "unknown" path does not take the slot, so a later
      // connected binding can still fill it; the latency below is picked the same way and may come
      // from another binding.
      if (path.empty() && !cp.empty() && cp != "unknown") path = cp;
      // Both checks come before the read: indexing a const JSON object by a missing key is
      // undefined, and get<int64_t>() on a string throws.
      if (latency <= 0 && b.contains("latency_ms") && b["latency_ms"].is_number()) {
        int64_t l = b["latency_ms"].get<int64_t>();
        if (l > 0) latency = l;
      }
    } else if (conn == "connecting") {
      reconnecting = true;
    }
  }
  // p.connected alone is enough for "online", even when no binding said so; there is then no path
  // or latency to show.
  if (online || p.connected) {
    std::vector<std::string> details;
    // Path "derp" with latency 42 gives "online (relay, 42ms)". A path outside these three names
    // adds no detail, so without a latency the result is plain "online".
    if (path == "derp") details.push_back("relay");
    if (path == "direct") details.push_back("direct");
    if (path == "peer_relay") details.push_back("peer-relay");
    if (latency > 0) details.push_back(fmt::format("{}ms", latency));
    if (details.empty()) return "online";
    std::string joined;
    for (const auto& d : details) joined += (joined.empty() ? "" : ", ") + d;
    return "online (" + joined + ")";
  }
  return reconnecting ? "reconnecting" : "offline";
}

std::string PeersText(const std::vector<api::PeerStatus>& peers, int64_t now_ms, bool terminal) {
  if (peers.empty()) {
    return "no paired devices (run `kivo device add <address>` with the other device's `kivo device addr`)\n";
  }
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "STATE", "DEVICE", "LAST SEEN"}};
  for (const auto& p : peers) {
    // The id and name are text from the service, so they pass through ForTerminal; the other
    // columns are built in this file from fixed words and numbers.
    rows.push_back({ForTerminal(p.id, terminal), ForTerminal(p.name, terminal), PeerStateSummary(p), DeviceLabel(p),
                    LastSeenText(p.last_seen, now_ms)});
  }
  return AlignColumns(rows);
}

// The text starts with a newline to set the block off from the peer table, and an empty list
// returns nothing at all, so no stray blank line appears.
std::string PendingText(const std::vector<api::PendingPeer>& pending, bool terminal) {
  if (pending.empty()) return {};
  std::string out = "\nWaiting for your approval:\n";
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "FROM", "FINGERPRINT"}};
  for (const auto& p : pending) {
    // A service that does not say how the ticket was held meant the code.
    std::string from = p.by_code && p.pair_method == "ticket" ? "used a pairing ticket"
                       : p.by_code                            ? "used the pairing code"
                       : !p.via.empty()                       ? "introduced by " + p.via
                                                              : "connected directly";
    // The FROM text is filtered as well, because "introduced by" carries p.via from the service.
    rows.push_back({ForTerminal(p.id, terminal), ForTerminal(p.name, terminal), ForTerminal(from, terminal),
                    ForTerminal(p.fingerprint, terminal)});
  }
  out += AlignColumns(rows);
  const std::string prefix = KivoCommandPrefix();
  out += fmt::format("Compare the fingerprints on both devices. Approve here with `{} device approve <id> '<verified "
                     "fingerprint>'`.\n",
                     prefix);
  out += fmt::format("Dismiss a request with `{} device reject <id>`.\n", prefix);
  return out;
}

// Looks at the first item alone, which suits the caller's limit=1 request. A page of any other
// shape yields no text instead of an error, and each contains() test must precede its index into
// the const JSON.
std::string HeldBackText(const nlohmann::json& page, bool terminal) {
  if (!page.is_object() || !page.contains("items") || !page["items"].is_array() || page["items"].empty()) return {};
  const nlohmann::json& item = page["items"][0];
  if (!item.is_object() || !item.contains("backends") || !item["backends"].is_array()) return {};
  // One held backend is enough for the note, even if other backends of the same item went through.
  // Entries that are not objects are passed over.
  const bool held = std::any_of(item["backends"].begin(), item["backends"].end(), [](const nlohmann::json& b) {
    return b.is_object() && StrOf(b, "disposition") == "auto_file_too_large";
  });
  if (!held) return {};
  return fmt::format(
      "\nnot sent  the latest copy ({}) holds a file over the automatic size limit; send it with `{} send --resend "
      "{}`\n",
      ForTerminal(StrOf(item, "id"), terminal), KivoCommandPrefix(), ForTerminal(StrOf(item, "id"), terminal));
}

Status RunStatus(const Ctx& ctx, const Args& args, bool json_default) {
  FlagSet fs("status");
  bool json = false;
  fs.Bool("json", &json, json_default);
  auto pos = ParseInterspersed(fs, args);
  // A help request also arrives as a parse error, so it is let through here and returned unchanged
  // below; other parse errors and stray positionals become the usage line.
  if ((!pos && !IsHelpRequest(pos.error())) || (pos && !pos->empty())) {
    return Fail(UsageError("usage: kivo status [--json]"));
  }
  if (!pos) return Fail(pos.error());
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  auto sock = localpaths::ResolveSocket();
  if (!sock) return Fail(sock.error());
  const std::string profile = localpaths::ActiveProfile().name;

  api::Client client(*sock);
  auto inst = ProbeService(ctx, client, 1s);
  if (!inst) {
    // A stopped service is a valid answer to this command, so both formats end in Ok. Any other
    // probe error is returned as a failure.
    if (inst.error().Is(api::kServiceNotRunning)) {
      if (json) {
        WriteJsonLine(stdout, Json{{"daemon", {{"running", false}}}, {"directory", *dir}, {"profile", profile}});
      } else {
        Write(stdout, fmt::format("profile   {} ({})\ndaemon    stopped\n", profile, *dir));
        Note(fmt::format("run `{} daemon start` for continuous background sync", KivoCommandPrefix()));
      }
      return Ok();
    }
    return Fail(Wrapf("inspect existing kivod: " + inst.error().Text(), inst.error()));
  }
  // The socket may be answered by a service working on another directory; going on would print
  // that service's devices under this profile's name.
  if (inst->directory != *dir) return Fail(Error::New("socket belongs to a different state directory"));

  auto [sctx, scancel] = runtime::Context::WithTimeout(ctx, 5s);
  auto raw = GetJson(sctx, client, "/v1/status");
  // Cancelled before the result is examined, so the success and failure paths both release the
  // timeout.
  scancel();
  if (!raw) return Fail(raw.error());
  api::DeviceStatus st;
  // The decoded struct feeds the text report, while raw is kept because the JSON output passes
  // peers and pending through as the service sent them.
  if (auto d = api::DecodeValue(*raw, st); !d) return Fail(d.error());
  std::optional<CapabilitiesSummary> caps;
  std::string clipboard_hint;
  // Capabilities are optional: if this probe fails, the clipboard line, the JSON key and the hint
  // are left out and the command still succeeds.
  if (auto c = ProbeCapabilities(ctx, client, 1s)) {
    caps = CapabilitiesViewOf(*c);
    clipboard_hint = ClipboardOffHint(*c, DisplayConfigured());
  }

  if (json) {
    Json out{{"daemon",
              {{"leases", inst->leases},
               {"mode", inst->mode},
               {"pid", inst->pid},
               {"running", true},
               {"started_at_ms", inst->started_at_ms}}},
             {"directory", *dir},
             {"id", st.id},
             {"name", st.name},
             {"peers", raw->value("peers", Json::array())},
             {"pending", raw->value("pending", Json::array())},
             {"profile", profile}};
    // value() uses its default when the key is absent, but a key holding null comes through as
    // null. Readers of the JSON therefore get an array in both cases.
    if (out["peers"].is_null()) out["peers"] = Json::array();
    if (out["pending"].is_null()) out["pending"] = Json::array();
    if (caps) out["clipboard"] = Json{{"apply", caps->apply}, {"observe", caps->observe}, {"summary", caps->summary}};
    WriteJsonLine(stdout, out);
    return Ok();
  }
  const bool tty = IsTerminalFd(1);
  const int64_t now = NowUnixMs();
  std::string text = fmt::format("profile   {} ({})\n", profile, *dir);
  text += fmt::format("daemon    running ({}, pid {}, up {})\n", inst->mode, inst->pid,
                      FormatDurationShort((now - inst->started_at_ms) * kMillisecond));
  text += fmt::format("device    {} ({})\n", ForTerminal(st.name, tty), ForTerminal(st.id, tty));
  if (caps) text += fmt::format("clipboard {}\n", caps->summary);
  text += "\n";
  text += PeersText(st.peers, now, tty);
  text += PendingText(st.pending, tty);
  // Why the latest copy did not go out on its own, when the size cap held
  // it back (an unreadable history only leaves the note out).
  auto [hctx, hcancel] = runtime::Context::WithTimeout(ctx, 2s);
  if (auto page = GetJson(hctx, client, "/v1/history?limit=1")) text += HeldBackText(*page, tty);
  hcancel();
  Write(stdout, text);
  // Like the stopped form's hint, a note beside the report.
  if (!clipboard_hint.empty()) Note(clipboard_hint);
  return Ok();
}

}  // namespace kivo::cli
