// Pieces the processing, action and enrichment bridges share: the item as
// the wire carries it (with its text on a stream), the text writer, and
// the part reading a plug-in does while an action or enrichment runs.
//
// Part reading: the plug-in asks for a part by index ("*.open_part"); the
// host opens it through the engine, opens a send stream rooted at the
// running request and copies the part into it on a task of its own. Each
// index can be opened once per run, at most four transfers are live at a
// time, and "*.close_part" stops one. A part that the host cannot read to
// its declared size (the source changed, a read failed) is the host's
// failure, not the plug-in's: the run ends with that error and the
// connection stays up, so the plug-in does not count a crash for it.
//
// Thread-safety: PartAccess's state is guarded by its lock, which is never
// held across opening a part or any RPC operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/pluginproc/proxy.h"
#include "plugin/rpc/records.h"

namespace kivo::pluginproc {

inline constexpr int kMaxLiveParts = 4;

// The item text on its way to the plug-in.
struct TextSend {
  std::unique_ptr<rpc::SendStream> stream;
  std::string text;
};

// The contract item as the wire record; a non-empty text gets a send stream
// rooted at `root` (purpose given) whose writer is `text`.
Result<rpc::Item> WireItem(rpc::Conn& conn, uint64_t root, const plugin::Item& item, std::string_view purpose,
                           TextSend& text);
// Sends the text (if any) and ends its stream, without waiting: small
// texts are handed to the connection (written as the plug-in grants
// credit), larger ones written by a task that keeps the session alive and
// ends with the connection.
void WriteText(const std::shared_ptr<Session>& s, TextSend& text);

// A run's entry in its session's table, from its request id on until the
// bridge call returns.
template <class T>
class RunEntry {
 public:
  explicit RunEntry(RunMap<T>& map) : map_(map) {}
  ~RunEntry() {
    if (id_ != 0) map_.Drop(id_);
  }
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;
  void Set(uint64_t id, std::shared_ptr<T> run) {
    id_ = id;
    map_.Put(id, std::move(run));
  }
  uint64_t id() const { return id_; }

 private:
  RunMap<T>& map_;
  uint64_t id_ = 0;
};

std::vector<rpc::ActionPart> WireParts(const std::vector<plugin::ActionPart>& parts, Status& bad);

struct PartTransfer {
  runtime::CancelFunc cancel;
  runtime::Signal done;
  std::once_flag once;
};

// The part reading of one run (an action or an enrichment).
class PartAccess {
 public:
  using Opener = std::function<Result<std::unique_ptr<plugin::PartReader>>(const runtime::Context&, int64_t)>;
  // `parts` and `open` may be empty: the run offers no parts.
  PartAccess(runtime::Context run_ctx, runtime::CancelFunc cancel_run, std::function<std::vector<plugin::ActionPart>()> parts,
             Opener open, std::string purpose);

  Result<std::string> Open(const std::shared_ptr<Session>& s, const rpc::Call& call);
  Result<std::string> CloseOne(const runtime::Context& ctx, const rpc::Call& call);
  // The host's own failure to read a part, if one happened.
  std::optional<Error> HostFailure() const;
  // Called by the run before it returns: later part requests are refused,
  // and it waits for openings in progress, so the engine's source is never
  // touched after the run ended.
  void Close();
  const runtime::Context& run_ctx() const { return run_ctx_; }

 private:
  void Finish(const std::shared_ptr<PartTransfer>& t);
  void Copy(std::shared_ptr<Session> s, std::shared_ptr<PartTransfer> t, runtime::Context part_ctx,
            std::unique_ptr<plugin::PartReader> reader, std::unique_ptr<rpc::SendStream> stream, uint64_t size);

  const runtime::Context run_ctx_;
  const runtime::CancelFunc cancel_run_;
  const std::function<std::vector<plugin::ActionPart>()> parts_;
  const Opener open_;
  const std::string purpose_;

  mutable base::Mutex mu_;
  std::set<int64_t> read_ GUARDED_BY(mu_);
  int live_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<PartTransfer>> transfers_ GUARDED_BY(mu_);
  std::optional<Error> host_failure_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int opening_ GUARDED_BY(mu_) = 0;
  base::CondVar opened_;
  std::weak_ptr<PartAccess> self_;
  friend std::shared_ptr<PartAccess> NewPartAccess(runtime::Context, runtime::CancelFunc,
                                                   std::function<std::vector<plugin::ActionPart>()>,
                                                   PartAccess::Opener, std::string);
};

std::shared_ptr<PartAccess> NewPartAccess(runtime::Context run_ctx, runtime::CancelFunc cancel_run,
                                          std::function<std::vector<plugin::ActionPart>()> parts,
                                          PartAccess::Opener open, std::string purpose);

// Reads a whole receive stream into memory on a task of its own.
struct StreamSink {
  runtime::Signal done;
  std::vector<uint8_t> buf;  // read once `done` fired
  std::optional<Error> err;
  uint64_t size = 0;
};
void DrainInto(const std::shared_ptr<Session>& s, std::unique_ptr<rpc::RecvStream> stream,
               std::shared_ptr<StreamSink> sink);

}  // namespace kivo::pluginproc
