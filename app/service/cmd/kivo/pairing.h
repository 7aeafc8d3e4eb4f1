// Pairing from the command line: the arguments of `kivo pair` and `kivo
// device add`, joining with a code or ticket, showing a code (with a QR
// code in a terminal), reviewing requests with the pairing card, the
// approval, and the wait until the new device is connected.
//
// Ending without a completed pairing is an incomplete error (exit 4):
// "pairing cancelled", an expired code, a request that changed. Requests
// and prompts run on the command's context, so Ctrl+C ends any of them at
// once with nothing further changed.
//
// Thread-safety: functions run on the command's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/cmd/kivo/data_cmd.h"

namespace kivo::cli {

inline constexpr auto kPairingConnectWait = std::chrono::minutes(2);

struct PairingArgs {
  std::vector<std::string> words;
  std::string backend;
  bool no_qr = false;
};
Result<PairingArgs> ParsePairingArgs(const Args& args, std::string_view usage);

Status RunPairCommand(const Ctx& ctx, api::Client& client, const Args& args);
Status RunDeviceAddJoin(const Ctx& ctx, api::Client& client, const std::vector<std::string>& words,
                        const std::string& backend);
Status RunDeviceAddInvite(const Ctx& ctx, api::Client& client, const std::string& backend, bool no_qr);

// --- the terminal conversation ---
bool InteractiveRun();
Result<std::string> PromptChoice(const Ctx& ctx, std::string_view prompt, const std::vector<std::string>& choices,
                                 const std::string& def);
Status RunInteractiveInvite(const Ctx& ctx, api::Client& client, const std::string& backend, bool no_qr);
// What an invitation noted of a pending request when its code was made.
struct NotedRequest {
  int64_t revision = 0;
  bool by_code = false;
};
// The pending request of the device that joined with the code an
// invitation shows, if any: one that came by a code and is new or changed
// since the code was made (a device that was already waiting here, such
// as a removed one that keeps dialling, turns "by code" when it joins);
// once the code is used up, also the one request by a code when there is
// exactly one.
std::optional<std::string> JoinedRequest(const std::map<std::string, NotedRequest>& noted,
                                         const std::vector<api::PendingPeer>& pending, bool code_used);
Status RunInteractiveApprove(const Ctx& ctx, api::Client& client, const std::vector<std::string>& ids);
Status FinishInteractivePairing(const Ctx& ctx, api::Client& client, const std::string& backend,
                                const api::PairResult& r);
// Two indented lines of four groups for an eight-group fingerprint, else
// one indented line; bold when `styled`.
std::string FingerprintDisplay(std::string_view fingerprint, bool styled);
// The pairing card written before the decision.
std::string PairingCard(const api::PendingPeer& p, bool styled);
// Connected (or active since `noted`) authorized bindings end the poll with
// the peer's status; nothing left to wait for is "removed or replaced".
Result<api::PeerStatus> PollPairingConnection(const Ctx& ctx, api::Client& client, const std::string& peer_id,
                                              const std::vector<std::string>& binding_ids,
                                              const std::map<std::string, int64_t>& noted);
// Terminal width of `fd` in columns, or 0.
int TerminalWidth(int fd);
// The QR code of `text` (level M, 2-module margin) in half-block lines, or
// "" when not styled, not encodable or wider than `width` (0: any width).
std::string RenderTerminalQR(std::string_view text, int width, bool styled);

// --- after a non-interactive join ---
Status FinishPairing(const Ctx& ctx, api::Client& client, const api::PairResult& r);
Status AwaitPairing(const Ctx& ctx, api::Client& client, const api::PairResult& r);

// Keeps a temporary service running while the code shown lasts. Returns
// nothing when the service is not temporary or the code was used; an
// incomplete error when it expired, was replaced or cancelled, or the wait
// was interrupted; the request's error when the service went away.
Status HoldInvitation(const Ctx& ctx, api::Client& client, const std::string& code, int64_t expires_at_ms);

// "14:03:09" in local time.
std::string ClockTextOf(int64_t ms);

}  // namespace kivo::cli
