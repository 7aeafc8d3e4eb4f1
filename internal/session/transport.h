// The seam between the session protocol and whatever carries its
// connections: the overlay transport in the service, a loopback transport
// with fault injection in tests.
//
// A Conn is one byte stream. Read answers at least one byte or an error
// (wire::kEOF at the end of the stream); Write writes everything or fails.
// Deadlines are absolute points on the clock the transport was built with.
// Close may be called from any thread, any number of times, and makes every
// blocked Read and Write return kNetClosed.
//
// Errors: implementations report network failures with errors whose chain
// holds kNetTimeout (a deadline passed or the peer stopped answering),
// kNetClosed (the connection was closed locally) or kNetError (anything
// else: reset, refused, broken pipe), so the session protocol can map them
// to its reason words without knowing the carrier.
//
// Thread-safety: one reader and one writer at a time per Conn, plus Close
// from anywhere; Transport and Listener methods may be called from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::session {

inline constexpr ErrorKind kNetTimeout{"i/o timeout"};
inline constexpr ErrorKind kNetClosed{"use of closed network connection"};
inline constexpr ErrorKind kNetError{"network error"};
// The transport refuses a text that is not one of its addresses.
inline constexpr ErrorKind kInvalidPeerAddress{"invalid peer address", "invalid_argument"};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) = 0;
  virtual Status Write(std::span<const uint8_t> data, std::optional<runtime::TimePoint> deadline) = 0;
  virtual Status Close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; kNetClosed after Close.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Status Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // This device's address; empty while it has none yet.
  virtual std::string Addr() = 0;
  // The channel binding of connections whose listening side has `addr`.
  virtual Result<std::vector<uint8_t>> Binding(std::string_view addr) = 0;
  virtual Status Close() = 0;
  virtual Result<std::unique_ptr<Conn>> Dial(const runtime::Context& ctx, std::string_view addr) = 0;
  virtual Result<std::unique_ptr<Listener>> Listen(const runtime::Context& ctx) = 0;
  // Brings the carrier up; may take long.
  virtual Status Start() = 0;
};

// Optional path reports of a transport (the Backend asks for them with a
// dynamic_cast and does without when they are missing).
class PathReporter {
 public:
  virtual ~PathReporter() = default;
  virtual std::string Path(const Conn& c, bool outgoing) = 0;
  virtual std::string ProbePath(const runtime::Context& ctx, const Conn& c, bool outgoing) = 0;
  virtual std::function<std::string(const Conn&, bool)> PathSnapshot() = 0;
};

// Optional: the node key (32 bytes) that an address names. The carrier
// authenticates the node it dials by that key, so for a connection this
// side dialled the key is the arriving node's, and the engine may take the
// dialled address as the peer's endpoint. An accepted connection's client
// key differs from the key of the peer's own address, so it is never
// reported for one.
class AddressNodeKeys {
 public:
  virtual ~AddressNodeKeys() = default;
  virtual Result<std::vector<uint8_t>> NodeKeyOf(std::string_view addr) = 0;
};

}  // namespace kivo::session
