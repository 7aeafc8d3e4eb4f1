// EventState: the external API's sequence of clipboard changes.
//
// Every published change takes the next sequence number, is kept in a ring
// of the last 64 (for Last-Event-ID replay) and is queued to every open
// stream (at most 8). A stream whose queue of 32 is full loses its queue
// and is told to resynchronise instead; Publish never waits for a stream.
// The same sequence versions the views of the system clipboard
// (SystemVersion) and received entries (ReceiptSeq).
//
// Thread-safety: every method may be called from any thread; one mutex
// guards everything and is never held while calling out.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/service/internal/extapi/backend.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::extapi {

inline constexpr size_t kRingSize = 64;
inline constexpr size_t kSubscriberQueue = 32;
inline constexpr size_t kMaxStreams = 8;

struct ChangeEvent {
  uint64_t seq = 0;
  std::string source, ref, origin, kind;
  std::vector<std::string> formats;
  int64_t part_count = 0;
  std::string client_write_id;
  int64_t timestamp_ms = 0;
};
std::string ToJsonText(const ChangeEvent& e);

// The identity of a file of a system view.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The event built from a change, without its sequence number.
ChangeEvent EventMeta(const Change& c, int64_t now_ms);

class Subscriber;

class EventState {
 public:
  explicit EventState(uint64_t start) : seq_(start), replay_floor_(start) {}
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  // The change's sequence number, or 0 when its source is not one the API
  // shows.
  uint64_t Publish(const Change& c, int64_t now_ms);

  struct Subscription {
    std::shared_ptr<Subscriber> sub;  // null: too many streams
    uint64_t seq = 0;
    std::vector<ChangeEvent> backlog;
    bool resync = false;
  };
  Subscription Subscribe(const std::string& last_event_id);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);

  struct Next {
    enum Kind { kNothing, kEvent, kResync } kind = kNothing;
    ChangeEvent event;
    uint64_t seq = 0;
  };
  Next SubscriberNext(Subscriber& sub);

  uint64_t Current();
  uint64_t ReceiptSeq(const std::string& receipt_id);
  uint64_t SystemVersion(const std::vector<FileId>& files, const cryptoutil::Digest& digest);

 private:
  base::Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_);
  uint64_t replay_floor_ GUARDED_BY(mu_);
  std::array<ChangeEvent, kRingSize> ring_ GUARDED_BY(mu_);
  size_t start_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::set<std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(mu_);
  uint64_t last_system_event_ GUARDED_BY(mu_) = 0;
  uint64_t last_system_write_ GUARDED_BY(mu_) = 0;
  uint64_t system_seq_ GUARDED_BY(mu_) = 0;
  cryptoutil::Digest system_digest_ GUARDED_BY(mu_){};
  std::vector<FileId> system_files_ GUARDED_BY(mu_);
};

// One open stream's queue. The wake signal holds at most one pending wake.
class Subscriber {
 public:
  // Waits for a wake until `ctx` ends; true when woken.
  bool Wait(const runtime::Context& ctx);
  void Wake();

 private:
  friend class EventState;
  base::Mutex wake_mu_;
  base::CondVar wake_cv_;
  bool woken_ GUARDED_BY(wake_mu_) = false;
  // Guarded by the EventState's mutex.
  std::vector<ChangeEvent> pending;
  bool overflow = false;
};

}  // namespace kivo::extapi
