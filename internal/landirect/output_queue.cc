#include "internal/landirect/output_queue.h"

#include <algorithm>

namespace kivo::landirect {

void OutputQueue::AppendCopy(const void* p, size_t n) {
  if (n == 0) return;
  // The front piece, once offered, must stay as it was offered.
  const bool back_open = !q_.empty() && q_.back().gathered && q_.back().piece.len + n <= kGatherMax &&
                         !(q_.size() == 1 && front_offered_);
  if (!back_open) {
    auto own = std::make_shared<std::string>();
    own->reserve(std::max(n, size_t{1024}));
    q_.push_back({Piece{std::move(own), 0, 0}, true});
  }
  Entry& e = q_.back();
  e.piece.buf->append(static_cast<const char*>(p), n);
  e.piece.len = e.piece.buf->size();
  bytes_ += n;
}

void OutputQueue::Append(Piece p) {
  if (p.len == 0) return;
  // A few bytes are cheaper copied than written as a record of their own.
  if (p.len <= kCopyMax) return AppendCopy(p.data(), p.len);
  bytes_ += p.len;
  q_.push_back({std::move(p), false});
}

bool OutputQueue::WriteTo(const WriteFn& write, const ReleaseFn& release, bool* progress) {
  while (!q_.empty()) {
    Entry& e = q_.front();
    front_offered_ = true;
    Wrote w = write({reinterpret_cast<const uint8_t*>(e.piece.data()), e.piece.len});
    if (w.kind == Wrote::kWait) return true;
    if (w.kind == Wrote::kFailed || w.n == 0 || w.n > e.piece.len) return false;
    if (progress != nullptr) *progress = true;
    bytes_ -= w.n;
    if (w.n < e.piece.len) {
      // A partial write: what is left is offered again as it stands.
      e.piece.off += w.n;
      e.piece.len -= w.n;
      continue;
    }
    Entry done = std::move(e);
    q_.pop_front();
    front_offered_ = false;
    if (!done.gathered && release) release(std::move(done.piece.buf));
  }
  return true;
}

}  // namespace kivo::landirect
