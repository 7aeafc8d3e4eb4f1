// A minimal client of the Wayland wire protocol: the compositor's socket,
// message framing, descriptor passing and the registry. No protocol files
// and no generated code: every request is built from its object id, opcode
// and argument words, and the few events this system needs are decoded by
// hand.
//
// Thread-safety: a Conn belongs to one thread at a time and has no lock;
// Interrupt may be called from any thread to end a blocked wait (it shuts
// the socket down; the descriptor itself is closed by the owner).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::waylandwire {

using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kDisplayID = 1;
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kHeaderSize = 8;

// One registry entry: the global's numeric name and announced version.
struct Global {
  uint32_t name = 0;
  uint32_t version = 0;
};
// Interface name to entry; a repeated announcement replaces the earlier.
using Globals = std::map<std::string, Global>;

// The compositor socket: WAYLAND_DISPLAY (trimmed) when absolute, else
// joined under XDG_RUNTIME_DIR; empty when either is missing.
std::string SocketPath();

// Argument words of one request, in order.
class Args {
 public:
  Args& Uint(uint32_t v);
  // Length word (with the terminating zero), bytes, zero, padding to 4.
  Args& String(std::string_view s);
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// A complete message split off a byte buffer.
struct Message {
  uint32_t object = 0;
  uint16_t opcode = 0;
  std::span<const uint8_t> args;
};
enum class Split { kMessage, kNeedMore, kInvalid };
// Splits the first message off `buf`: kInvalid when its header announces
// fewer than 8 bytes, kNeedMore while it is not whole. `size` is its total
// length when a message is returned.
Split SplitMessage(std::span<const uint8_t> buf, Message& out, size_t& size);

// A string argument at `offset` of `args`; advances `offset` past the
// padding. Nothing when the length word is zero, the bytes run past the
// arguments or the terminating zero is missing.
std::optional<std::string> DecodeString(std::span<const uint8_t> args, size_t& offset);
std::optional<uint32_t> DecodeUint(std::span<const uint8_t> args, size_t& offset);

struct GlobalEvent {
  uint32_t name = 0;
  std::string interface;
  uint32_t version = 0;
};
// The registry's global event (name, interface, version), or nothing when
// the bytes are not a well-formed one.
std::optional<GlobalEvent> DecodeGlobalEvent(std::span<const uint8_t> args);

class Conn {
 public:
  // Called with each event that is not the display's or the awaited
  // callback's. `take_fd` hands out the next received descriptor (-1 when
  // none is queued); the handler owns what it takes.
  using Handler = std::function<void(const Message& m, const std::function<int()>& take_fd)>;

  // Connects within 1 s; every later read and write is bounded by a
  // deadline 2 s from now unless SetDeadline replaces it.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  uint32_t AllocateID() { return next_id_++; }
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // A descriptor whose readability ends every wait (an eventfd), or -1.
  void SetStopFd(int fd) { stop_fd_ = fd; }
  // Ends blocked and later waits from another thread.
  void Interrupt();
  int fd() const { return fd_; }
  int stop_fd() const { return stop_fd_; }

  Status Send(uint32_t object, uint16_t opcode, std::span<const uint8_t> args, std::span<const int> fds = {});
  Status BindGlobal(uint32_t registry, uint32_t name, std::string_view interface, uint32_t version, uint32_t new_id);
  // Creates a registry and lists the globals announced before a sync.
  struct Registry {
    uint32_t id = 0;
    Globals globals;
  };
  Result<Registry> DiscoverGlobals();
  // Dispatches events until `callback` is done; bytes after its done event
  // stay buffered for the next call.
  Status ReadUntilCallback(uint32_t callback, const Handler& h);
  // Sends a sync and reads until it is done.
  Status Roundtrip(const Handler& h);
  // Dispatches whatever is buffered, then reads once and dispatches again.
  // For watchers that wait without a deadline (use SetStopFd to end them).
  Status DispatchOnce(const Handler& h);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  Status ReadMore();
  // Dispatches buffered messages; `done` is set when `callback`'s done
  // event was among them (the rest then stays buffered).
  Status DispatchBuffered(uint32_t callback, const Handler& h, bool& done);
  Status Wait(short events);

  int fd_ = -1;
  int stop_fd_ = -1;
  uint32_t next_id_ = 2;
  std::vector<uint8_t> buf_;
  std::deque<int> fds_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace kivo::waylandwire
