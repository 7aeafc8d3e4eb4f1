#include "plugin/rpc/methods.h"

#include <array>

namespace kivo::rpc {
namespace {

constexpr auto H = Direction::kHostToPlugin;
constexpr auto P = Direction::kPluginToHost;

constexpr std::array<Method, 15> kHost = {{
    {"plugin.init", H, "Init", "Empty", Nesting::kNone},
    {"plugin.start", H, "Empty", "Empty", Nesting::kNone},
    {"plugin.close", H, "Empty", "Empty", Nesting::kNone},
    {"plugin.process", H, "Process", "Patch", Nesting::kNone},
    {"plugin.run_action", H, "ActionRun", "ActionResult", Nesting::kNone},
    {"plugin.on_event", H, "Event", "Empty", Nesting::kNone},
    {"plugin.enrich", H, "Enrich", "EnrichResult", Nesting::kNone},
    {"backend.submit", H, "Submit", "SubmitResult", Nesting::kNone},
    {"backend.pair_channel", H, "ChannelPair", "ChannelPairResult", Nesting::kNone},
    {"backend.leave_channel", H, "LeaveChannel", "Empty", Nesting::kNone},
    {"backend.bind", H, "Bind", "Empty", Nesting::kNone},
    {"backend.apply_state", H, "ApplyState", "Revision", Nesting::kNone},
    {"backend.connect", H, "Connect", "ConnectResult", Nesting::kNone},
    {"backend.pairing_address", H, "PairingAddressRequest", "PairingAddress", Nesting::kNone},
    {"backend.send", H, "Send", "SendResult", Nesting::kNone},
}};

// Listed in routing order: the sync methods first, then the host's own.
constexpr std::array<Method, 22> kPlugin = {{
    {"backend.register", P, "Register", "Empty", Nesting::kNone},
    {"backend.report", P, "Report", "Empty", Nesting::kNone},
    {"backend.receive", P, "Receive", "Empty", Nesting::kNone},
    {"backend.resolve_channel", P, "ChannelContext", "ChannelResolution", Nesting::kNone},
    {"backend.authorize_channel", P, "AuthorizeChannel", "AuthorizeChannelResult", Nesting::kNone},
    {"sync_host.identity_hello", P, "IdentityHello", "IdentityHelloResult", Nesting::kNone},
    {"sync_host.identity_prove", P, "IdentityProve", "IdentityProveResult", Nesting::kNone},
    {"sync_host.check_peer", P, "CheckPeer", "PeerDecision", Nesting::kNone},
    {"sync_host.peer_event", P, "PeerEvent", "Empty", Nesting::kNone},
    {"sync_host.introduce", P, "Introduce", "Empty", Nesting::kNone},
    {"sync_host.receive_open", P, "ReceiveOpen", "ReceiveGrant", Nesting::kNone},
    {"sync_host.receive", P, "PeerReceive", "PeerReceiveResult", Nesting::kNone},
    {"sync_host.receive_part", P, "PeerReceivePart", "Empty", Nesting::kPeerReceive},
    {"sync_host.authorize_send", P, "Authorize", "SendGrant", Nesting::kBackendSend},
    {"sync_host.open_send_part", P, "OpenSendPart", "StreamDesc", Nesting::kBackendSend},
    {"sync_host.send_progress", P, "SendProgress", "Empty", Nesting::kBackendSend},
    {"host.notify", P, "Notify", "Empty", Nesting::kAnyHost},
    {"stream.open", P, "StreamDesc", "Empty", Nesting::kStreamOwner},
    {"action.open_part", P, "OpenActionPart", "StreamDesc", Nesting::kRunAction},
    {"action.close_part", P, "OpenActionPart", "Empty", Nesting::kRunAction},
    {"enrich.open_part", P, "OpenActionPart", "StreamDesc", Nesting::kEnrich},
    {"enrich.close_part", P, "OpenActionPart", "Empty", Nesting::kEnrich},
}};

template <size_t N>
const Method* Find(const std::array<Method, N>& t, std::string_view name) {
  for (const auto& m : t)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

std::span<const Method> HostMethods() { return kHost; }
std::span<const Method> PluginMethods() { return kPlugin; }
const Method* FindPluginMethod(std::string_view name) { return Find(kPlugin, name); }
const Method* FindHostMethod(std::string_view name) { return Find(kHost, name); }

}  // namespace kivo::rpc
