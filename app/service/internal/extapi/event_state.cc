/*
 * Turns clipboard changes into numbered events, keeps the latest in a ring for replay and queues
 * them for each open stream. A stream subscribes, sends its backlog or a resync, then alternates
 * between waiting and taking events until none is left, and unsubscribes at the end. Events and
 * clipboard snapshots draw their numbers from one counter, so the two can be compared. One mutex
 * guards the counter, the ring and the queues; each subscriber has a second one just for its wake
 * flag.
 */
#include "app/service/internal/extapi/event_state.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace kivo::extapi {
namespace {

bool SafeId(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::string ToJsonText(const ChangeEvent& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["source"] = e.source;
  if (!e.ref.empty()) j["ref"] = e.ref;
  j["origin"] = e.origin;
  j["kind"] = e.kind;
  j["formats"] = e.formats;
  j["part_count"] = e.part_count;
  if (!e.client_write_id.empty()) j["client_write_id"] = e.client_write_id;
  j["timestamp_ms"] = e.timestamp_ms;
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  // Without indentation the text is a single line, as line breaks inside strings are escaped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The kind follows a precedence of files, image, text, empty, whatever the order of the parts.
// Parts text/plain, image/png, text/html give kind "image" and three formats. A part of another
// type adds no format but still counts in part_count.
ChangeEvent EventMeta(const Change& c, int64_t now_ms) {
  ChangeEvent e;
  e.kind = "empty";
  e.part_count = static_cast<int64_t>(c.parts.size());
  e.timestamp_ms = now_ms;
  e.source = c.source;
  static const char* kOrigins[] = {"local", "remote", "external", "clipboard"};
  e.origin = "unknown";
  for (const char* o : kOrigins) {
    if (c.origin == o) e.origin = o;
  }
  // An id that fails the check is left out and the event is still published without it.
  if (c.source == "received" && SafeId(c.ref, 128)) e.ref = c.ref;
  if (c.source == "system" && c.client_write_id.starts_with("ext-") &&
      SafeId(c.client_write_id, 128)) {
    e.client_write_id = c.client_write_id;
  }
  for (const auto& p : c.parts) {
    std::string format;
    if (p.kind == "file") {
      e.kind = "files";
      format = "application/octet-stream";
    } else if (p.mime == "image/png") {
      if (e.kind != "files") e.kind = "image";
      format = p.mime;
    } else if (p.mime == "text/plain" || p.mime == "text/html") {
      if (e.kind == "empty") e.kind = "text";
      format = p.mime;
    } else {
      continue;
    }
    if (std::find(e.formats.begin(), e.formats.end(), format) == e.formats.end()) {
      e.formats.push_back(format);
    }
  }
  return e;
}

uint64_t EventState::Publish(const Change& c, int64_t now_ms) {
  if (c.source != "system" && c.source != "received") return 0;
  ChangeEvent e = EventMeta(c, now_ms);
  std::vector<std::shared_ptr<Subscriber>> wake;
  uint64_t seq;
  {
    base::MutexLock l(mu_);
    seq = ++seq_;
    e.seq = seq;
    if (e.source == "system") {
      last_system_event_ = seq;
      if (!e.client_write_id.empty()) last_system_write_ = seq;
    }
    if (count_ == kRingSize) {
      // The floor becomes the number of the event being dropped. If the ring held 5 to 8 and 9
      // arrives, 5 goes and the floor is 5: a client that last saw 5 can still replay 6 to 9, one
      // that saw 4 cannot.
      replay_floor_ = ring_[start_].seq;
      ring_[start_] = e;
      start_ = (start_ + 1) % kRingSize;
    } else {
      ring_[(start_ + count_) % kRingSize] = e;
      ++count_;
    }
    for (const auto& s : subscribers_) {
      if (!s->overflow) {
        // A reader that falls too far behind loses its whole queue, not just the newest event, and
        // gets nothing more until SubscriberNext has told it to resync.
        if (s->pending.size() >= kSubscriberQueue) {
          s->pending.clear();
          s->overflow = true;
        } else {
          s->pending.push_back(e);
        }
      }
      wake.push_back(s);
    }
  }
  // Waking happens after mu_ is released; the shared pointers in wake keep a subscriber alive if
  // it unsubscribes meanwhile.
  for (const auto& s : wake) s->Wake();
  return seq;
}

EventState::Subscription EventState::Subscribe(const std::string& last_event_id) {
  base::MutexLock l(mu_);
  Subscription out;
  // With all streams taken, sub stays null, which the caller has to test for.
  if (subscribers_.size() >= kMaxStreams) return out;
  out.sub = std::make_shared<Subscriber>();
  // Registering and copying the backlog happen under one lock, so an event lands either in the
  // backlog or in the queue, never in both or neither.
  subscribers_.insert(out.sub);
  out.seq = seq_;
  if (last_event_id.empty()) return out;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(last_event_id.data(), last_event_id.data() + last_event_id.size(), n);
  // The id must be a whole decimal number ("12x" fails) within the range that the ring can still
  // continue from. The subscriber stays registered even when it must resync.
  if (ec != std::errc() || p != last_event_id.data() + last_event_id.size() || n < replay_floor_ ||
      n > seq_) {
    out.resync = true;
    return out;
  }
  for (size_t i = 0; i < count_; ++i) {
    const ChangeEvent& e = ring_[(start_ + i) % kRingSize];
    if (e.seq > n) out.backlog.push_back(e);
  }
  return out;
}

void EventState::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  base::MutexLock l(mu_);
  subscribers_.erase(sub);
}

EventState::Next EventState::SubscriberNext(Subscriber& sub) {
  base::MutexLock l(mu_);
  Next n;
  // An overflow is reported before anything else, with the current number to continue from; the
  // queue is empty at that point.
  if (sub.overflow) {
    sub.overflow = false;
    n.kind = Next::kResync;
    n.seq = seq_;
  } else if (!sub.pending.empty()) {
    n.kind = Next::kEvent;
    n.event = std::move(sub.pending.front());
    sub.pending.erase(sub.pending.begin());
  }
  return n;
}

uint64_t EventState::Current() {
  base::MutexLock l(mu_);
  return seq_;
}

uint64_t EventState::ReceiptSeq(const std::string& receipt_id) {
  base::MutexLock l(mu_);
  // Searches from the newest event back, so a receipt published twice gives its later number.
  for (size_t i = count_; i > 0; --i) {
    const ChangeEvent& e = ring_[(start_ + i - 1) % kRingSize];
    if (e.source == "received" && e.ref == receipt_id) return e.seq;
  }
  return seq_;
}

uint64_t EventState::SystemVersion(const std::vector<FileId>& files, const cryptoutil::Digest& digest) {
  base::MutexLock l(mu_);
  // Unchanged content keeps its version, unless a client's write was published after it: that
  // write counts as new even with identical content.
  if (system_seq_ != 0 && digest == system_digest_ && system_seq_ >= last_system_write_ &&
      files == system_files_) {
    return system_seq_;
  }
  // If a system event is newer than the last version, the snapshot takes the event's number.
  // Otherwise the content changed without an event and needs a fresh one: with version 7, last
  // event 7 and counter 8, the result is 9.
  uint64_t v = system_seq_ >= last_system_event_ ? ++seq_ : last_system_event_;
  system_seq_ = v;
  system_digest_ = digest;
  system_files_ = files;
  return v;
}

// Wakes collapse into one flag, so after a true result the caller must take events until none is
// left. A wake sent before the wait is not lost, and it wins over a cancelled context.
bool Subscriber::Wait(const runtime::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    // Signalling under the mutex keeps a cancellation from slipping in between the test of
    // ctx.Done() and the wait.
    base::MutexLock l(wake_mu_);
    wake_cv_.SignalAll();
  });
  base::MutexLock l(wake_mu_);
  while (!woken_ && !ctx.Done()) wake_cv_.Wait(wake_mu_);
  bool woken = woken_;
  woken_ = false;
  return woken;
}

void Subscriber::Wake() {
  base::MutexLock l(wake_mu_);
  woken_ = true;
  wake_cv_.SignalAll();
}

}  // namespace kivo::extapi
