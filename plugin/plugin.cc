/*
 * Compares what a plug-in's Spec declares with the interfaces its object really implements, found
 * by dynamic_cast.
 */
#include "plugin/plugin.h"

namespace kivo::plugin {

bool IsPeerTransport(Plugin& p, const Spec& spec) {
  return dynamic_cast<PeerBackend*>(&p) != nullptr && spec.transport_kind == "peer_sessions" &&
         !spec.external_channels;
}

Status CheckRemoteRevocation(Plugin& p, const Spec& spec) {
  // An object that implements ChannelLeaver without declaring remote revocation passes.
  if (spec.remote_revocation && dynamic_cast<ChannelLeaver*>(&p) == nullptr)
    return Fail(Error::Coded("invalid_argument", "remote revocation needs LeaveChannel"));
  return Ok();
}

}  // namespace kivo::plugin
