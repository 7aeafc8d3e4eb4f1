// The handshake that opens a plug-in RPC connection.
//
// The host sends one HELLO (protocol 1, a fresh 32-byte nonce, the
// declaration it expects and the limits it offers) and reads one
// HELLO_ACK: the nonce repeated (compared in constant time), the plug-in's
// own declaration (which must Equal the expected one) and the limits it
// accepts (valid, and none above the offer). Only then is a Conn built with
// the agreed limits.
//
// HostHandshake leaves the duplex open in every case; on failure closing it
// (and ending the process) is the caller's task. When the time-out passes
// the exchange thread may still be blocked on the duplex: it holds its own
// reference and ends once the caller closes the duplex.
//
// Thread-safety: nothing else may use the duplex until the call returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/runtime/context.h"
#include "plugin/rpc/duplex.h"
#include "plugin/rpc/frame.h"
#include "plugin/rpc/declaration.h"

namespace kivo::rpc {

inline constexpr int64_t kProtocolVersion = 1;

struct Hello {
  int64_t protocol = 0;
  std::string nonce;
  Spec expected_spec;
  Limits limits;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct HelloAck {
  int64_t protocol = 0;
  std::string nonce;
  Spec spec;
  Limits limits;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

// timeout <= 0 means 5 seconds.
Result<Limits> HostHandshake(const runtime::Context& ctx, std::shared_ptr<Duplex> duplex,
                             const Limits& offered, const Spec& expected, runtime::Duration timeout);

// The plug-in's side: reads the HELLO (held to the default limits), lets
// `answer` shape the HELLO_ACK (it starts as protocol 1, the same nonce,
// `own` and the offered limits) and writes it. Gives the HELLO read.
Result<Hello> PluginHandshake(Duplex& duplex, const Spec& own,
                              const std::function<void(const Hello&, HelloAck&)>& answer = nullptr);

}  // namespace kivo::rpc
