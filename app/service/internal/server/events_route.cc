// GET /v1/events: the local API's event stream.
//
// ": ok" first, then one "data: <json>" frame per event in the order the
// hub queued them, and ": ping" after every quiet keep-alive period. The
// hub's queue of 32 drops events for this stream alone while it is full;
// the stream never slows the hub down. The stream ends when the client
// goes away, the service closes, or a write fails.
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"

namespace kivo::server {

void AddEventRoute(Router& r, const std::shared_ptr<RouteDeps>& d) {
  r.Add("GET /v1/events", [d](Request& req, ResponseWriter& w) {
    EventSubscription sub = d->node.Subscribe();
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-cache");
    if (!w.StartStream(200, std::nullopt) || !w.Write(": ok\n\n")) {
      sub.cancel();
      return;
    }
    // A ticker, as events do not postpone the keep-alive: one timer per
    // period rather than one per event.
    auto tick = runtime::Context::WithTimeout(req.ctx, d->opts.event_ping, &d->clock);
    for (;;) {
      auto ev = sub.queue->Pop(tick.first);
      bool ok;
      if (ev) {
        ok = w.Write("data: " + ToJson(*ev).dump(-1, ' ', false, Json::error_handler_t::replace) +
                     "\n\n");
      } else if (req.ctx.Done() || !ev.error().Is(runtime::kDeadlineExceeded)) {
        break;
      } else {
        ok = w.Write(": ping\n\n");
        tick.second();
        tick = runtime::Context::WithTimeout(req.ctx, d->opts.event_ping, &d->clock);
      }
      if (!ok) break;
    }
    tick.second();
    sub.cancel();
    w.CloseAfter();
    w.Finish();
  });
}

}  // namespace kivo::server
