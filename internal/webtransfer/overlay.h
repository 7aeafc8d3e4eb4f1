// The overlay's temporary endpoints as streams and listeners of the
// transfer protocol.
#pragma once

#include <memory>

#include "internal/ntlnet/ephemeral.h"
#include "internal/webtransfer/webtransfer.h"

namespace kivo::webtransfer {

std::unique_ptr<Stream> OverlayStream(std::unique_ptr<ntlnet::Conn> c);
std::unique_ptr<Listener> OverlayListener(std::unique_ptr<ntlnet::EphemeralListener> l);

}  // namespace kivo::webtransfer
