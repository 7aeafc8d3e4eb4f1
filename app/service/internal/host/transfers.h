// Temporary transfers: content handed to a device that is not paired, by a
// link or a 6-digit code, and content received the same way.
//
// The node keeps the table of transfers it started and checks what is to
// be sent (items from a snapshot, within 20 MiB and 50 items); the network
// side (the ephemeral overlay listener, the rendezvous code service and
// the dial to a sender) is the TransferNetwork port, whose least form
// answers "unavailable" ("cannot reach the relay network", "the code
// service is unavailable"), never a made-up transfer.
//
// Thread-safety: every method may be called from any thread; the table is
// guarded by its own mutex, never held across a network call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr int64_t kTransferMaxBytes = 20 * 1024 * 1024;
inline constexpr size_t kTransferMaxItems = 50;

// One item to send: text and image bytes, or a regular file by path.
struct TransferItem {
  std::string kind;  // "text", "image" or "file"
  std::string name;  // "image.png" for images, the base name for files
  std::string mime;
  int64_t size = 0;
  std::string data;  // text and image items
  std::string path;  // file items
};

class TransferNetwork {
 public:
  virtual ~TransferNetwork() = default;
  // What a started transfer is reachable by.
  struct Offer {
    std::string link;
    std::string code;             // empty when no code could be registered
    int64_t code_expires_ms = 0;  // 0: none
  };
  // Opens a listener that serves `items` to the first receiver.
  virtual Result<Offer> Serve(const runtime::Context& ctx, const std::string& id,
                              const std::vector<TransferItem>& items) = 0;
  virtual void Stop(const std::string& id) = 0;
  // A 6-digit code resolved to the sender's link.
  virtual Result<std::string> ResolveCode(const runtime::Context& ctx, const std::string& code) = 0;
  // Dials the sender behind `link` and pulls its content (received items).
  virtual Result<nlohmann::json> Pull(const runtime::Context& ctx, const std::string& link) = 0;
};

std::shared_ptr<TransferNetwork> NewLeastTransferNetwork();

class Transfers {
 public:
  Transfers(std::shared_ptr<TransferNetwork> net, runtime::Clock& clock) : net_(std::move(net)), clock_(clock) {}

  // Starts a transfer of `snapshot` (its JSON form): refusals are local API
  // errors (400 "nothing to send", "files must be absolute paths", "a file
  // is missing or not a regular file"; 413 over the limits; 503 when the
  // network cannot be reached).
  Result<nlohmann::json> Start(const runtime::Context& ctx, const nlohmann::json& snapshot);
  // The transfer's record without its link and code; 404 "no such transfer".
  Result<nlohmann::json> Get(const std::string& id);
  Status Cancel(const std::string& id);
  // Receives from a 6-digit code or a transfer link.
  Result<nlohmann::json> Receive(const runtime::Context& ctx, const std::string& source);

  // The items a snapshot makes, or the refusal (exposed for tests).
  static Result<std::vector<TransferItem>> Items(const nlohmann::json& snapshot);

 private:
  struct Record {
    nlohmann::json json;
    int64_t ended_ms = 0;  // 0 while it runs
  };
  void pruneLocked(int64_t now_ms) REQUIRES(mu_);

  std::shared_ptr<TransferNetwork> net_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, Record> records_ GUARDED_BY(mu_);
};

}  // namespace kivo::host
