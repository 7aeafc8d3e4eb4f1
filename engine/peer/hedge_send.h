// The hedged send of one small clip (one text up to 4096 bytes or one PNG
// up to 32 KiB): the direct copy goes over the live session at once, and a
// relay copy goes to the peer's mailbox only when the direct path stalls
// (450 ms without accepted receiver progress; a text never reports any) or
// fails with a recoverable error. The receiver commits whichever copy comes
// first; the two engines learn the outcome from the clip acknowledgement,
// "relay_hedge" notices and, once the direct copy finished without a final
// receipt or the send moved to a surviving session, up to six queries.
//
// HedgeSends is the backend's table of running hedged sends and the sender
// side of the control handler (progress moves the stall deadline; notices
// and answers go to the send's inbox of 16). RunHedge is the loop; what it
// needs of the session, the plug-in and the relay comes through HedgePort.
//
// A direct failure that is not recoverable ends the hedge failed unless
// the relay copy was already committed at the receiver ("committed"
// notice or answer): a committed copy stands and the send is delivered.
//
// Thread-safety: HedgeSends may be called from any thread; RunHedge runs on
// the send job's task plus its two copy tasks, joined before it returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/errors.h"
#include "engine/relaysend/handoff_port.h"
#include "engine/relaysend/send.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/wire/control_records.h"

namespace kivo::engine::peer {

inline constexpr runtime::Duration kHedgeWindow = std::chrono::seconds(12);
inline constexpr runtime::Duration kHedgeRelayCutoff = std::chrono::seconds(1);
inline constexpr runtime::Duration kHedgeStall = std::chrono::milliseconds(450);
inline constexpr runtime::Duration kHedgeTick = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kHedgeFirstQuery = std::chrono::milliseconds(200);
inline constexpr runtime::Duration kHedgeQueryMax = std::chrono::seconds(2);
inline constexpr int kHedgeMaxQueries = 6;
inline constexpr size_t kHedgeInbox = 16;
// Online relay sends (hedged relay copies, direct-first sends) at once.
inline constexpr int kMaxOnlineRelaySends = 4;

struct HedgeFrame {
  std::string conn;
  wire::HedgeControl msg;
};

class HedgeSends {
 public:
  struct Send {
    std::string view;
    std::shared_ptr<relaysend::AckQueue<HedgeFrame>> inbox =
        std::make_shared<relaysend::AckQueue<HedgeFrame>>(kHedgeInbox);
    std::string progress_conn;  // PNG hedges only
    int64_t progress_size = 0;
  };
  // Registers the send of (peer, clip id); Unregister removes exactly it.
  std::shared_ptr<Send> Register(const std::string& peer, const std::string& id, Send s) EXCLUDES(mu_);
  void Unregister(const std::string& peer, const std::string& id, const std::shared_ptr<Send>& s) EXCLUDES(mu_);
  // The sender side of a control message from `peer` on `conn`.
  void Handle(const std::string& peer, const std::string& conn, const wire::HedgeControl& m, runtime::TimePoint now)
      EXCLUDES(mu_);
  // When the receiver's last accepted progress came; none yet.
  std::optional<runtime::TimePoint> ProgressAt(const std::shared_ptr<Send>& s) EXCLUDES(mu_);

 private:
  struct Progress {
    int64_t consumed = 0;
    std::optional<runtime::TimePoint> at;
  };
  base::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Send>> sends_ GUARDED_BY(mu_);
  std::map<const Send*, Progress> progress_ GUARDED_BY(mu_);
};

// A session the hedge follows.
struct HedgeSession {
  std::string peer_id, conn;
  bool operator==(const HedgeSession&) const = default;
};

struct HedgePort {
  std::function<bool(const HedgeSession&)> hedge_authorized;
  // The job's own session may still receive deliveries.
  std::function<bool()> delivery_authorized;
  std::function<std::optional<HedgeSession>(const HedgeSession&)> survivor;
  // Queues a control message on the session; false when not queued.
  std::function<bool(const HedgeSession&, const wire::HedgeControl&)> send_control;
  // The direct copy over the job's session under `ctx`: its receipt stage
  // and error.
  std::function<std::pair<std::string, std::optional<Error>>(const runtime::Context& ctx)> direct;
  // The relay copy of `plan`; the plan's reservation_cleanup hands back
  // the action that withdraws the relay transfer.
  std::function<relaysend::SendOutcome(const runtime::Context& ctx, relaysend::RelayPlan plan)> relay;
  std::function<bool(const Error&)> recoverable;
  std::function<std::string()> nonce;  // 32 lower-case hex characters
  std::function<void(std::string_view route, std::string_view reason)> log_route, log_first_progress;
  runtime::Clock* clock = nullptr;
};

struct HedgeArgs {
  HedgeSession own;
  std::string wire_id;
  relaysend::RelayPlan plan;  // its clip is marked hedged here
  bool png = false;
  int64_t size = 0;
};

// How the hedge ended; `superseded` when an explicit send replaced it.
struct HedgeEnd {
  std::string state, stage, route;
  std::optional<Error> err;
  bool superseded = false;
};

HedgeEnd RunHedge(const runtime::Context& job_ctx, HedgePort& port, HedgeSends& sends, HedgeArgs a);

}  // namespace kivo::engine::peer
