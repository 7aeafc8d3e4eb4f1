#include "internal/landirect/output_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kivo::landirect {
namespace {

std::shared_ptr<std::string> Bytes(size_t n, char seed) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; i++) (*s)[i] = static_cast<char>(seed + i * 13 + i / 251);
  return s;
}

// A connection that takes at most `step` bytes per write and, every
// `wait_every`-th write, takes nothing and asks to be called again — the
// way a TLS session answers when the socket is full. It holds the queue to
// the TLS rule: a write that had to wait is retried with the very same
// bytes (same address, same length).
struct SlowConn {
  size_t step;
  int wait_every;
  bool partial;  // false: a write either takes everything or waits
  int calls = 0;
  std::string got;
  const uint8_t* waited_at = nullptr;
  size_t waited_len = 0;
  int retries_checked = 0;

  OutputQueue::Wrote Write(std::span<const uint8_t> d) {
    calls++;
    if (waited_at != nullptr) {
      EXPECT_EQ(d.data(), waited_at);
      EXPECT_EQ(d.size(), waited_len);
      retries_checked++;
      waited_at = nullptr;
    } else if (calls % wait_every == 0) {
      waited_at = d.data();
      waited_len = d.size();
      return {OutputQueue::Wrote::kWait};
    }
    size_t n = partial ? std::min(step, d.size()) : d.size();
    got.append(reinterpret_cast<const char*>(d.data()), n);
    return {OutputQueue::Wrote::kTook, n};
  }
};

// Frame headers, control frames and shared payload pieces (one payload
// buffer split over two frames) are queued in rounds between writes to a
// connection that takes a few bytes at a time and often has to wait: the
// bytes leave whole and in order, every waited write is retried unchanged
// even though more output was queued meanwhile, and each payload buffer
// comes back exactly once, only after its last byte was taken.
TEST(OutputQueue, PiecesLeaveInOrderAcrossPartialAndWaitedWrites) {
  struct Case {
    size_t step;
    int wait_every;
    bool partial;
  };
  for (const Case c : {Case{1, 3, true}, Case{7, 2, true}, Case{4096, 5, true}, Case{0, 2, false}}) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " wait every " << c.wait_every);
    SlowConn conn{c.step, c.wait_every, c.partial};
    OutputQueue q;
    std::string want;
    std::map<const std::string*, int> released;
    // Where each piece of a payload buffer ends in the output, in order.
    std::map<const std::string*, std::vector<size_t>> ends;
    std::vector<std::shared_ptr<std::string>> payloads;
    const OutputQueue::WriteFn write = [&](std::span<const uint8_t> d) { return conn.Write(d); };
    const OutputQueue::ReleaseFn release = [&](std::shared_ptr<std::string> b) {
      const int k = released[b.get()]++;
      ASSERT_LT(static_cast<size_t>(k), ends[b.get()].size());
      EXPECT_GE(conn.got.size(), ends[b.get()][static_cast<size_t>(k)]) << "handed back before it left";
    };
    for (int round = 0; round < 40; round++) {
      if (round % 3 == 2) {
        // Small output alone (a window update, a ping), so that the next
        // round's header may find it offered and waiting at the front.
        const std::string ctrl = "CTRL" + std::to_string(round) + "." + std::string(static_cast<size_t>(round), 'c');
        q.AppendCopy(ctrl.data(), ctrl.size());
        want += ctrl;
        bool progress = false;
        ASSERT_TRUE(q.WriteTo(write, release, &progress));
        continue;
      }
      const std::string head = "HDR" + std::to_string(round) + "-";
      q.AppendCopy(head.data(), head.size());
      want += head;
      auto p = Bytes(2 * OutputQueue::kCopyMax + 2 + static_cast<size_t>(round) * 97, static_cast<char>(round));
      payloads.push_back(p);
      // One buffer, two frames: the second half behind a header of its own.
      const size_t half = p->size() / 2;
      q.Append({p, 0, half});
      want += p->substr(0, half);
      ends[p.get()].push_back(want.size());
      q.AppendCopy("h2", 2);
      q.Append({p, half, p->size() - half});
      want += "h2" + p->substr(half);
      ends[p.get()].push_back(want.size());
      // A few shared bytes are copied: their buffer is not handed back.
      auto tiny = Bytes(1 + static_cast<size_t>(round), 'x');
      q.Append({tiny, 0, tiny->size()});
      want += *tiny;
      EXPECT_EQ(q.size(), want.size() - conn.got.size());
      bool progress = false;
      ASSERT_TRUE(q.WriteTo(write, release, &progress));
    }
    while (!q.empty()) {
      bool progress = false;
      ASSERT_TRUE(q.WriteTo(write, release, &progress));
    }
    EXPECT_EQ(conn.got, want);
    EXPECT_GT(conn.retries_checked, 10);
    for (const auto& p : payloads) EXPECT_EQ(released[p.get()], 2) << "one release per piece of the buffer";
    EXPECT_EQ(released.size(), payloads.size()) << "gathered output is not handed back";
  }
}

TEST(OutputQueue, AFailedOrEmptyWriteEndsTheConnection) {
  for (OutputQueue::Wrote answer : {OutputQueue::Wrote{OutputQueue::Wrote::kFailed},
                                    OutputQueue::Wrote{OutputQueue::Wrote::kTook, 0},
                                    OutputQueue::Wrote{OutputQueue::Wrote::kTook, 99}}) {
    OutputQueue q;
    q.AppendCopy("abc", 3);
    bool progress = false;
    EXPECT_FALSE(q.WriteTo([&](std::span<const uint8_t>) { return answer; }, nullptr, &progress));
    EXPECT_FALSE(progress);
  }
}

}  // namespace
}  // namespace kivo::landirect
