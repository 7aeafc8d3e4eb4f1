// EventFanout: the local API's event streams share one subscription.
//
// With a subscription per stream, one event woke a thread per stream, each
// of which encoded the event again and wrote it: 64 streams meant 64 wake-
// ups and 64 encodings before the last client could even be written to,
// more threads than cores, and a tail that grew with the machine's load.
// Here one dispatcher thread takes each event from the node once, encodes
// it once as a chunk, and offers it to every open stream without waiting:
//
//   - a stream with nothing pending gets the chunk written at once, with a
//     send that never blocks; whatever the socket does not take at once
//     becomes the stream's first pending piece;
//   - otherwise the chunk is queued for the stream, at most kStreamQueue
//     pieces; past that, this stream alone loses the event;
//   - each stream's own thread writes its pending pieces (waiting as long
//     as its socket needs) and its keep-alive pings, so a slow client
//     never holds up the dispatcher or the other streams.
//
// A stream's pieces go out in the order the dispatcher offered them; a ping
// is written only while nothing is pending. The subscription is taken when
// the first stream joins and ended when the last one leaves.
//
// Thread-safety: Join, Leave and the Stream methods may be called from any
// thread. Lock order: mu_ before a stream's mu.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service/internal/server/service_port.h"
#include "internal/base/mutex.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/context.h"

namespace kivo::server {

inline constexpr size_t kStreamQueue = 32;

class EventFanout {
 public:
  // One open stream, over the connection socket `fd` whose chunked body has
  // started.
  class Stream {
   public:
    explicit Stream(int fd) : fd_(fd), pieces_(kStreamQueue) {}
    // The next pending piece (blocking), or the context's error, or
    // kQueueClosed once the socket failed.
    Result<std::string> Next(const runtime::Context& ctx) { return pieces_.Pop(ctx); }
    // After writing a piece from Next, or a claimed ping.
    void Written();
    // Claims the socket for a ping; false while pieces are pending.
    bool ClaimForPing();
    // Events this stream lost because its queue was full.
    uint64_t Dropped() const { return dropped_.load(); }

   private:
    friend class EventFanout;
    void Offer(const std::string& chunk);

    const int fd_;
    base::Mutex mu_;
    size_t pending_ GUARDED_BY(mu_) = 1;  // queued or being written by the stream's thread
    bool failed_ GUARDED_BY(mu_) = false;
    runtime::BoundedQueue<std::string> pieces_;
    std::atomic<uint64_t> dropped_{0};
  };

  explicit EventFanout(ServicePort& node) : node_(node) {}
  ~EventFanout();
  EventFanout(const EventFanout&) = delete;
  EventFanout& operator=(const EventFanout&) = delete;

  // The new stream starts claimed (see ClaimForPing), so that its preamble
  // goes out before any event: call Written() once the preamble is out.
  std::shared_ptr<Stream> Join(int fd);
  void Leave(const std::shared_ptr<Stream>& s);

  // The chunk of one event as the streams send it.
  static std::string Chunk(std::string_view data);

 private:
  void Dispatch();

  // The subscription and its dispatcher while any stream is open.
  struct Running {
    EventSubscription sub;
    runtime::CancelFunc cancel;
    std::thread dispatcher;
    void Stop();  // waits for the dispatcher
  };

  ServicePort& node_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  Running running_ GUARDED_BY(mu_);
};

}  // namespace kivo::server
