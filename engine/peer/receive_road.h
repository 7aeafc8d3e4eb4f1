// ReceiveRoad: what a peer receive asks of the clipboard road: admission
// of an announced clip (the road decides on duplicates, policies, storage
// room and hedge claims, and commits what it admitted), the receive
// operation that shows the transfer while it arrives, and the records of a
// receive refused before admission (span, "receive" diagnostic, log line
// and audit trace).
//
// NewRoadReceive is the engine's own (road_receive.cc); tests give a fake.
// A backend without one refuses every receive with "unavailable".
//
// Thread-safety: every method may be called from any thread with no peer
// lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/peer/lan_destination.h"
#include "engine/road/content.h"
#include "engine/road/receive.h"
#include "engine/state_records.h"

namespace kivo::engine {
class Engine;
}
namespace kivo::engine::road {
class Road;
}

namespace kivo::engine::peer {

// A LAN direct transfer published into the host's destination, to be
// committed as one received item. `ready` gives the reason word that
// forbids the transfer now ("" allows).
struct LANCommit {
  std::string peer, backend, transfer;
  std::vector<landirect::ReceivedRoot> roots;
  std::function<Result<std::shared_ptr<content::PersistentFileSource>>(std::string_view path, bool directory)> adopt;
  std::function<std::string()> ready;
};

// Imports received files as new content, one road reference for the
// caller.
using LANImport = std::function<Result<road::ContentPtr>(const runtime::Context&,
                                                         const std::vector<content::FileInput>&)>;

class ReceiveRoad {
 public:
  virtual ~ReceiveRoad() = default;
  virtual road::Admitted Admit(const road::ReceiveRequest& req) = 0;
  // Whether the engine keeps an audit trail (a transfer record is worth
  // making).
  virtual bool AuditKept() = 0;
  // The receive operation ("" when the table has no room; the calls below
  // then ignore it). `discard` runs when the user discards it.
  virtual std::string StartOp(std::function<void()> discard, ReceiveOperation init) = 0;
  virtual void DiscardGuard(const std::string& op, std::function<bool()> mark) = 0;
  virtual void Progress(const std::string& op, int64_t bytes, int part_index) = 0;
  // What the receive turned out to carry, once its content could be read
  // (a relayed clip is sealed until it is whole): the operation then
  // shows it as a folder, files or text rather than an unknown kind.
  virtual void Describe(const std::string& op, std::string_view content_kind, int file_count) = 0;
  // `state`: "committed", "failed" or "discarded".
  virtual void Finish(const std::string& op, std::string_view state, const std::optional<Error>& err) = 0;

  // A receive that ended before admission.
  struct Refusal {
    std::string peer, backend, kind, trace_parent;
    std::string result, code;  // the span's and diagnostic's outcome
    std::string audit_reason;  // the audit trace's reason; "" records no trace
    int64_t total = 0;
    int file_count = 0;
  };
  virtual void Refused(const Refusal& r) = 0;

  // --- LAN direct --- Whether (peer, transfer) reached history before;
  // and its commit. Without the road both are "unavailable".
  virtual Result<bool> LANCommittedBefore(std::string_view, std::string_view) {
    return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
  }
  virtual Status CommitLAN(const runtime::Context&, const LANCommit&) {
    return Fail(NewErr(kUnavailable, "LAN Direct receive could not retain the completed file"));
  }
};

// The engine's road as peer receives reach it.
// `lan_import` null: LAN direct commits are "unavailable".
std::shared_ptr<ReceiveRoad> NewRoadReceive(road::Road& road, Engine& engine, LANImport lan_import = nullptr);

}  // namespace kivo::engine::peer
