#include "app/desktop/internal/desktopui/room_contexts.h"

namespace kivo::desktopui {

frameContext frameContextOf(const viewState& v, const liveState* live) {
  frameContext f;
  f.language = v.currentLanguage();
  f.toasts = v.toasts;
  f.clock = live && live->core ? &live->core->clock : nullptr;
  return f;
}

frameContext viewState::context() const { return frameContextOf(*this); }

transferDirectory transferDirectoryOf(const viewState& v) {
  return {v.devices, v.channels, v.live ? &v.live->peers : nullptr};
}

roomFeed<auditPerfState> auditPerfFeed(liveState* live, viewState& v) {
  roomFeed<auditPerfState> feed;
  if (!live || !live->core) return feed;
  feed.client = live->core->client;
  feed.enqueueWithin = [live](roomJob<auditPerfState> job, runtime::Duration limit) {
    return live->enqueueWithin(
        [job = std::move(job)](const runtime::Context& ctx) -> Continuation {
          return [k = job(ctx)](viewState& w) {
            if (k) k(w.audit.perf);
          };
        },
        limit);
  };
  feed.scheduleWake = [live, &v] { live->scheduleWake(v); };
  return feed;
}

void loadAuditPerf(liveState& live, viewState& v, bool force) {
  const frameContext frame = frameContextOf(v, &live);
  const roomFeed<auditPerfState> feed = auditPerfFeed(&live, v);
  perfView pv{frame, v.audit.perf, feed};
  loadAuditPerf(pv, force);
}

}  // namespace kivo::desktopui
