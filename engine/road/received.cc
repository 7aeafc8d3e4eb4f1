// Received entries: content that arrived from another device or channel,
// listed until it expires, and the target of apply tickets.
#include "engine/events.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {

std::string Road::AddReceived(Engine& e, ContentPtr content, std::string backend, std::string peer_id,
                              std::string channel_id, uint64_t send_seq, bool auto_apply, runtime::Duration ttl) {
  Attach(e);
  auto r = std::make_shared<RecvEntry>();
  r->rc.receipt_id = NewInstanceID(e);
  r->rc.peer_id = std::move(peer_id);
  r->rc.channel_id = std::move(channel_id);
  r->rc.send_seq = send_seq;
  r->rc.auto_apply = auto_apply;
  r->rc.apply_state = "available";
  r->backend = std::move(backend);
  if (content) {
    r->rc.content.id = content->id;
    r->rc.content.source_application = content->source;
    r->rc.content.total_size = content->total;
    for (const auto& p : content->parts) r->rc.content.parts.push_back(p.desc);
  }
  r->content = std::move(content);
  std::string id = r->rc.receipt_id;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    r->rc.received_at_ms = e.clock().NowMs();
    r->rc.expires_at_ms = r->rc.received_at_ms + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
    received_.push_back(r);
    v.publish({kEventReceived});
  });
  return id;
}

}  // namespace kivo::engine::road

namespace kivo::engine::road {

// Entries held by an apply ticket wait for the apply to end; the end of the
// apply sweeps again, so an overdue held entry is not revisited meanwhile.
void Road::expireHeld(int64_t now_ms, std::vector<ContentPtr>& released) {
  for (auto it = received_.begin(); it != received_.end();) {
    if (!(*it)->locked && (*it)->rc.expires_at_ms <= now_ms) {
      released.push_back(std::move((*it)->content));
      it = received_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kivo::engine::road
