/*
 * Sends the node's events to the open streams from one dispatcher thread, which Join starts and
 * the last Leave stops. For each stream, pending_ decides who may write to the socket: at 0 the
 * dispatcher sends directly, above 0 the stream's own thread owns it and new chunks queue behind.
 * Each piece or claimed ping therefore has to be followed by Written.
 */
#include "app/service/internal/server/event_fanout.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/service/internal/server/encode.h"
#include "internal/base/thread_name.h"

namespace kivo::server {

// The data must not be empty, as a chunk of size 0 ends a chunked body.
std::string EventFanout::Chunk(std::string_view data) {
  std::string c = fmt::format("{:x}\r\n", data.size());
  c.append(data);
  c.append("\r\n");
  return c;
}

void EventFanout::Stream::Offer(const std::string& chunk) {
  base::MutexLock l(mu_);
  if (failed_) return;
  if (pending_ == 0) {
    ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(chunk.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed_ = true;
      pieces_.Close();
      return;
    }
    // The rest of a chunk is never dropped: the client would see a broken
    // body.
    ++pending_;
    (void)pieces_.TryPush(n > 0 ? chunk.substr(static_cast<size_t>(n)) : chunk);
    return;
  }
  // pending_ also counts the piece being written, so the queue holds no more than pending_ and the
  // push below finds room.
  if (pending_ >= kStreamQueue) {
    ++dropped_;
    return;
  }
  ++pending_;
  (void)pieces_.TryPush(chunk);
}

void EventFanout::Stream::Written() {
  base::MutexLock l(mu_);
  if (pending_ > 0) --pending_;
}

bool EventFanout::Stream::ClaimForPing() {
  base::MutexLock l(mu_);
  if (failed_ || pending_ > 0) return false;
  ++pending_;
  return true;
}

EventFanout::~EventFanout() {
  Running r;
  {
    base::MutexLock l(mu_);
    r = std::move(running_);
  }
  // Outside mu_: the dispatcher takes mu_ for each event, so joining it under the lock could
  // deadlock.
  r.Stop();
}

void EventFanout::Running::Stop() {
  if (cancel) cancel();
  if (dispatcher.joinable()) dispatcher.join();
  if (sub.cancel) sub.cancel();
}

std::shared_ptr<EventFanout::Stream> EventFanout::Join(int fd) {
  auto s = std::make_shared<Stream>(fd);
  base::MutexLock l(mu_);
  if (!running_.dispatcher.joinable()) {
    running_.sub = node_.Subscribe();
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    running_.cancel = cancel;
    running_.dispatcher = std::thread([this, ctx, q = running_.sub.queue] {
      base::NameThread("event-fanout");
      for (;;) {
        auto ev = q->Pop(ctx);
        if (!ev) return;
        // Invalid UTF-8 is replaced; the default handler would throw and, from this thread, end
        // the process.
        std::string chunk =
            Chunk("data: " + ToJson(*ev).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
        std::vector<std::shared_ptr<Stream>> now;
        {
          base::MutexLock l(mu_);
          now = streams_;
        }
        for (auto& st : now) st->Offer(chunk);
      }
    });
  }
  // Added under the same lock as the subscription, so its first event already finds this stream.
  streams_.push_back(s);
  return s;
}

void EventFanout::Leave(const std::shared_ptr<Stream>& s) {
  Running r;
  {
    base::MutexLock l(mu_);
    std::erase(streams_, s);
    // The last stream ends the subscription; the next one takes a new one.
    if (streams_.empty()) r = std::move(running_);
  }
  r.Stop();
}

}  // namespace kivo::server
