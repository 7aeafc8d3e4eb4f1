// Temporary transfers: content handed to a device that is not paired, by a
// link or a 6-digit code, and content received the same way.
//
// Sending: the items of a snapshot (at most 50 and 20 MiB) are offered on
// a one-off overlay listener; the ticket (listener address and a random
// token) is registered with the code service for a code, and a serving
// task hands the payload to the first receiver with the right token,
// within 5 minutes (or the code's expiry). Its state is kept for 300 s
// after it ends. Receiving: a code or link becomes a ticket, the sender is
// dialled and pulled within 90 s, the engine admits the content as a
// transfer and the items are placed in its transfer inbox.
//
// The network side (the listener and the dial) is the TransferNetwork
// port; the overlay's temporary endpoints are its real form.
//
// Thread-safety: every method may be called from any thread. Lock order:
// the table's mutex before a transfer's; neither is held across a network
// call. Close ends every serving task and waits for it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/road/transfer_inbox.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/relayclient/http.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/webtransfer/ticket.h"
#include "internal/webtransfer/webtransfer.h"

namespace kivo::host {

inline constexpr int64_t kTransferMaxBytes = webtransfer::kMaxTotal;
inline constexpr size_t kTransferMaxItems = webtransfer::kMaxItems;

class TransferNetwork {
 public:
  virtual ~TransferNetwork() = default;
  struct Listening {
    std::unique_ptr<webtransfer::Listener> listener;
    std::string addr;  // the overlay address a ticket carries
  };
  virtual Result<Listening> Listen() = 0;
  // Retries until connected or the context ends (its error); an address
  // that is none fails at once with ntlnet::kErrInvalidPeerAddress.
  virtual Result<std::unique_ptr<webtransfer::Stream>> Dial(const runtime::Context& ctx, const std::string& addr) = 0;
};

// The overlay's temporary endpoints, listening on `listen_address`.
std::shared_ptr<TransferNetwork> NewOverlayTransferNetwork(std::string listen_address = "::");
// No network: every listen fails, so a start answers "cannot reach the
// relay network".
std::shared_ptr<TransferNetwork> NewLeastTransferNetwork();

struct TransferHooks {
  // The configured code service ("" for the default one).
  std::function<std::string()> rendezvous_url;
  // The HTTP transport of the code service (null: libcurl).
  std::shared_ptr<relayclient::Transport> http;
  // The engine's admission of a received transfer; null refuses.
  std::function<Result<std::unique_ptr<engine::road::TransferInbox>>(const engine::road::TransferOffer&)> admit;
  // A local API event ("sent" or "received").
  std::function<void(const std::string& kind, const std::string& info)> emit;
};

class Transfers {
 public:
  Transfers(std::shared_ptr<TransferNetwork> net, runtime::Clock& clock, TransferHooks hooks = {});
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Starts a transfer of `snapshot` (its JSON form); refusals are local
  // API errors.
  Result<nlohmann::json> Start(const runtime::Context& ctx, const nlohmann::json& snapshot);
  // The record without its link and code; 404 "no such transfer".
  Result<nlohmann::json> Get(const std::string& id);
  // Ends the serving at once; the state reads "cancelled" once the serving
  // task noticed.
  Status Cancel(const std::string& id);
  // Receives from a 6-digit code or a transfer link: {"items": [...]}.
  Result<nlohmann::json> Receive(const runtime::Context& ctx, const std::string& source);
  // Ends every serving task ("cancelled") and waits for them.
  void Close();

  // --- the steps, exposed for tests ---
  static Result<std::vector<webtransfer::Item>> Items(const nlohmann::json& snapshot);
  struct Placement {
    size_t item = 0;
    bool file = false;
    std::string name;
  };
  struct Plan {
    engine::road::TransferOffer offer;
    std::vector<Placement> placements;
  };
  static Plan PlanTransfer(const std::string& transfer_id, const std::vector<webtransfer::Meta>& items);
  static std::string SafeName(std::string name, size_t index);
  struct Placed {
    engine::road::TransferContent content;
    nlohmann::json items = nlohmann::json::array();  // received item records
  };
  static Result<Placed> PlaceTransfer(const webtransfer::Pulled& got, const std::vector<Placement>& placements,
                                      const std::string& dir);

 private:
  struct Transfer {
    base::Mutex mu;
    nlohmann::json api GUARDED_BY(mu);
    int64_t ended_ms GUARDED_BY(mu) = 0;
    runtime::CancelFunc cancel;
    // Final states stay; every state but "sending" ends the transfer.
    void Set(const std::string& state, const std::string& reason, int64_t now_ms);
  };
  void pruneLocked(int64_t now_ms) REQUIRES(mu_);
  Result<std::shared_ptr<Transfer>> lookup(const std::string& id);
  Result<std::string> rendezvousURL() const;
  Result<webtransfer::Ticket> resolveTicket(const runtime::Context& ctx, const std::string& source);

  std::shared_ptr<TransferNetwork> net_;
  runtime::Clock& clock_;
  TransferHooks hooks_;
  runtime::Context root_ = runtime::Context::Background();
  runtime::CancelFunc close_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Transfer>> table_ GUARDED_BY(mu_);
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Serving tasks; finished ones are joined at the next start.
  std::vector<Task> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::host
