// GET /v1/events: the local API's event stream.
//
// ": ok" first, then one "data: <json>" frame per event in the order the
// hub published them, and ": ping" after every quiet keep-alive period.
// Every stream shares one subscription (EventFanout): each stream's queue
// of 32 drops events for this stream alone while it is full; the stream
// never slows the hub or the other streams down. The stream ends when the
// client goes away, the service closes, or a write fails.
#include <sys/socket.h>

#include <cerrno>

#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/event_fanout.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/service_port.h"

namespace kivo::server {

namespace {

// Writes all of `data` to a blocking socket; false once the connection
// failed (a hang-up or the server closing shuts the socket down, which ends
// a blocked send).
bool SendPiece(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// When a stream's next keep-alive falls due: every stream's on one grid
// of the keep-alive period, so the streams that the desktop's roles opened
// a moment apart share one timer wake-up each period instead of one each.
// The first keep-alive comes within a period; every later one a whole
// period after the one before.
runtime::TimePoint NextPing(runtime::Clock& clock, runtime::Duration period) {
  if (period <= runtime::Duration::zero()) return clock.Now() + period;
  const auto now = std::chrono::duration_cast<runtime::Duration>(clock.Now().time_since_epoch());
  return runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>((now / period + 1) * period));
}

}  // namespace

void AddEventRoute(Router& r, const std::shared_ptr<RouteDeps>& d) {
  auto fanout = std::make_shared<EventFanout>(d->ports.service);
  r.Add("GET /v1/events", [d, fanout](Request& req, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-cache");
    if (!w.StartStream(200, std::nullopt)) return;
    int fd = w.ChunkedStreamFd();
    std::shared_ptr<EventFanout::Stream> stream = fanout->Join(fd);
    bool ok = w.Write(": ok\n\n");
    stream->Written();
    // A ticker, as events do not postpone the keep-alive: one timer per
    // period rather than one per event.
    auto tick = runtime::Context::WithDeadline(req.ctx, NextPing(d->clock, d->opts.event_ping), &d->clock);
    while (ok) {
      auto piece = stream->Next(tick.first);
      if (piece) {
        ok = SendPiece(fd, *piece);
        stream->Written();
      } else if (req.ctx.Done() || !piece.error().Is(runtime::kDeadlineExceeded)) {
        break;
      } else {
        // While pieces are pending the stream is not quiet.
        if (stream->ClaimForPing()) {
          ok = w.Write(": ping\n\n");
          stream->Written();
        }
        tick.second();
        tick = runtime::Context::WithDeadline(req.ctx, NextPing(d->clock, d->opts.event_ping), &d->clock);
      }
    }
    tick.second();
    fanout->Leave(stream);
    w.CloseAfter();
    w.Finish();
  });
}

}  // namespace kivo::server
