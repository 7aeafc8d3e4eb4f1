// The clipboard through the compositor's data-control protocol
// ("ext_data_control_manager_v1", else "zwlr_data_control_manager_v1" from
// version 2; both variants share their opcodes): the current selection's
// offered types, its bytes in one type through a pipe, an image read in the
// encoding its source offers, and a source that serves written content.
//
// Thread-safety: a Session belongs to one thread. A Source serves on a
// thread of its own until another client takes the selection or the Source
// is destroyed. Every function here may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/clipboardintegration/waylandwire/conn.h"
#include "internal/runtime/context.h"

namespace kivo::waylandwire {

inline constexpr std::string_view kExtManager = "ext_data_control_manager_v1";
inline constexpr std::string_view kWlrManager = "zwlr_data_control_manager_v1";
inline constexpr std::string_view kSeat = "wl_seat";
inline constexpr auto kReadDeadline = std::chrono::seconds(10);

// The manager to use among `g`, or nothing: the ext variant with any
// version, else the wlr one from version 2; a seat is required too.
struct Manager {
  std::string interface;
  Global global;
};
std::optional<Manager> PickManager(const Globals& g);

// Whether the compositor at SocketPath offers data-control (a probe that
// connects, lists the globals and closes again).
bool DataControlAvailable();

// One connection with the data-control device of the first seat bound and
// the current selection's offers collected.
class Session {
 public:
  // Fails with "unavailable" (a coded error) on every failure.
  static Result<std::unique_ptr<Session>> Open(const runtime::Context& ctx, Clock::time_point deadline);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The selection's types in announcement order; empty for an empty
  // clipboard (HasSelection false).
  bool HasSelection() const { return selection_ != 0; }
  const std::vector<std::string>& Types() const { return types_; }
  // The selection's bytes in `type` (exactly as offered), at most `limit`:
  // one byte more gives "limit_exceeded"; a failed transfer or the
  // deadline "unavailable".
  Result<std::vector<uint8_t>> Receive(const std::string& type, int64_t limit);

  Conn& conn() { return *conn_; }
  uint32_t manager() const { return manager_; }
  uint32_t device() const { return device_; }

 private:
  Session() = default;
  std::unique_ptr<Conn> conn_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::Context::Registration stop_;
  Clock::time_point deadline_;
  uint32_t manager_ = 0, device_ = 0, selection_ = 0;
  std::vector<std::string> types_;
};

// The offers announced on `device` until a sync: offer id to its types in
// announcement order, and the selection's offer id (0 for none).
struct OfferTable {
  std::map<uint32_t, std::vector<std::string>> offers;
  uint32_t selection = 0;
};
Result<OfferTable> CollectImageOffers(Conn& c, uint32_t device);

// An image read: its canonical type (empty when there is none), bytes, the
// chosen type's index among the selection's types (-1 when none) and the
// failure, an image-capture error with its reason code.
struct ImageRead {
  std::string mime;
  std::vector<uint8_t> bytes;
  int index = -1;
  std::optional<Error> err;
};
// Reads the selection's image among `accepted` types (canonical names)
// within 10 s or the context's earlier deadline; `limit` > 0 lowers each
// type's ceiling. The bytes must be a whole image of the chosen type.
ImageRead ReadImage(const runtime::Context& ctx, const std::vector<std::string>& accepted, int64_t limit);
// The same over an open session.
ImageRead ReadImageFrom(Session& s, const std::vector<std::string>& accepted, int64_t limit);

// Written content: the selection is taken with every type offered at
// once, and each request is answered with its bytes until another client
// takes the selection or the Source is destroyed.
class Source {
 public:
  using Offers = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  // Takes the selection within `deadline`; fails when the compositor has no
  // data-control or refuses the selection.
  static Result<std::unique_ptr<Source>> Take(Offers offers, Clock::time_point deadline);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // True once the selection went to another client (or the connection
  // ended): the Source serves nothing more and may be dropped.
  bool Done() const { return done_.load(); }

 private:
  Source() = default;
  void Serve();
  std::unique_ptr<Conn> conn_;
  Offers offers_;
  uint32_t source_ = 0, device_ = 0;
  int stop_fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Watches the selection: `changed` runs on every selection event after
// the first (which tells the state at connect), with the types the new
// selection offers (none for an empty one), so a client can tell its own
// selection by a type only it offers. Returns when the connection ends or
// `stop_fd` becomes readable; `connected` runs once the device is bound.
Status WatchSelection(int stop_fd, const std::function<void()>& connected,
                      const std::function<void(const std::vector<std::string>& types)>& changed);

}  // namespace kivo::waylandwire
