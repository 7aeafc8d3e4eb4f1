// The state of a peer transport's open sends and receives (peer_transfer.cc).
//
// A send lives from the moment its "backend.send" request id is known to
// the end of that call; its child calls (authorization, part openings,
// progress) find it by their parent request id. A receive grant lives from
// the engine's accept until its root call takes it (10 s at most); a
// receive lives for the duration of its root call, its part bodies queued
// one at a time for the engine.
//
// Thread-safety: each record's fields are guarded by its own lock, never
// held across an engine call or a wait. Engine objects (the send's source)
// are used only between Use() and Done(); the send waits them out before
// it returns.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/signal.h"
#include "plugin/plugin.h"

namespace kivo::pluginproc {

inline constexpr size_t kMaxReceiveGrants = 32;
inline constexpr auto kReceiveGrantLife = std::chrono::seconds(10);
inline constexpr int kMaxLiveSendParts = 4;

struct ActiveSend {
  rpc::Send in;
  plugin::SendSource* src = nullptr;
  uint64_t total_bytes = 0;

  base::Mutex mu;
  base::CondVar idle;
  std::string grant GUARDED_BY(mu);  // "", "pending", or the grant id
  std::set<int64_t> opened GUARDED_BY(mu);
  int live GUARDED_BY(mu) = 0;
  uint64_t last_bytes GUARDED_BY(mu) = 0;
  bool awaiting GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;  // the send returned: src is gone
  int using_src GUARDED_BY(mu) = 0;

  // Marks a use of `src`; false once the send ended.
  bool Use();
  void Done();
  // Ends the send and waits for the uses in progress.
  void End();
};

struct RecvGrant {
  std::vector<uint64_t> sizes;
  runtime::TimePoint deadline;
  bool claimed = false;  // guarded by the proxy's bmu_
  runtime::Signal ready;
};

struct ActiveRecv {
  std::string id;
  std::vector<uint64_t> sizes;
  base::Mutex mu;
  size_t next GUARDED_BY(mu) = 0;
  size_t taken GUARDED_BY(mu) = 0;
  runtime::BoundedQueue<std::unique_ptr<plugin::PartReader>> ch{1};
};

}  // namespace kivo::pluginproc
