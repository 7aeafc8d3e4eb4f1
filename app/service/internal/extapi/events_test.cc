#include <mutex>
#include <thread>

#include "app/service/internal/extapi/extapi_testutil_test.h"

namespace kivo::extapi {
namespace {

using testing::ExtServer;
using testing::TestBackend;

// An open event stream read as raw bytes.
class Stream {
 public:
  Stream(ExtServer& s, const std::string& extra = "") {
    fd_ = testing::DialTcp(s.port);
    testing::SendAll(fd_, "GET /ext/v1/events HTTP/1.1\r\nHost: " + s.Host() +
                              "\r\nAuthorization: Bearer " + testing::kToken + "\r\n" + extra + "\r\n");
  }
  ~Stream() { ::close(fd_); }
  // Reads until `want` has arrived; false when the stream ended first.
  bool Until(std::string_view want) {
    char buf[4096];
    while (got_.find(want, pos_) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    pos_ = got_.find(want, pos_) + want.size();
    return true;
  }
  bool Ended() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
  size_t pos_ = 0;
};

Change Text(std::string origin = "clipboard") {
  return Change{"system", "", std::move(origin), "", {{"representation", "text/plain", "", 1}}};
}

TEST(EventMeta, KindsFormatsAndFilters) {
  struct Case {
    Change c;
    std::string json_part;
  } cases[] = {
      {{"system", "", "local", "", {{"representation", "text/plain", "", 1}, {"representation", "text/html", "", 1}, {"representation", "image/png", "", 1}}},
       R"("kind":"image","formats":["text/plain","text/html","image/png"],"part_count":3)"},
      {{"system", "", "local", "", {{"file", "text/plain", "a", 1}, {"representation", "text/plain", "", 1}}},
       R"("kind":"files","formats":["application/octet-stream","text/plain"],"part_count":2)"},
      {{"system", "", "local", "", {}}, R"("kind":"empty","formats":[],"part_count":0)"},
      {{"system", "", "local", "", {{"directory", "", "d", 0}}}, R"("kind":"empty","formats":[],"part_count":1)"},
      {{"received", "r1", "remote", "ext-ABC", {}}, R"("source":"received","ref":"r1","origin":"remote","kind")"},
      {{"system", "", "weird", "abc", {}}, R"("source":"system","origin":"unknown","kind")"},
  };
  for (const auto& c : cases) {
    std::string j = ToJsonText(EventMeta(c.c, 5));
    EXPECT_NE(j.find(c.json_part), std::string::npos) << j;
    EXPECT_EQ(j.find("client_write_id"), std::string::npos) << j;
  }
  EventState st(100);
  EXPECT_EQ(st.Publish(Change{"local", "", "", "", {}}, 0), 0u);
  EXPECT_EQ(st.Current(), 100u) << "an ignored change takes no number";
}

TEST(EventState, ReplayRingAndResync) {
  EventState st(1000);
  uint64_t first = 0;
  for (int i = 0; i < 65; ++i) {
    uint64_t s = st.Publish(Text(), 0);
    if (i == 0) first = s;
  }
  auto replay = st.Subscribe(std::to_string(first));
  EXPECT_FALSE(replay.resync);
  EXPECT_EQ(replay.backlog.size(), 64u);
  auto before = st.Subscribe(std::to_string(first - 1));
  EXPECT_TRUE(before.resync);
  auto junk = st.Subscribe("abc");
  EXPECT_TRUE(junk.resync);
  auto future = st.Subscribe(std::to_string(st.Current() + 1));
  EXPECT_TRUE(future.resync);
  // Eight streams at most.
  std::vector<std::shared_ptr<Subscriber>> subs = {replay.sub, before.sub, junk.sub, future.sub};
  for (int i = 0; i < 4; ++i) subs.push_back(st.Subscribe("").sub);
  EXPECT_EQ(st.Subscribe("").sub, nullptr);
  st.Unsubscribe(subs.back());
  EXPECT_NE(st.Subscribe("").sub, nullptr);
}

TEST(EventState, FullQueueTurnsIntoOneResync) {
  EventState st(0);
  auto sub = st.Subscribe("");
  for (int i = 0; i < 33; ++i) st.Publish(Text(), 0);
  uint64_t last = st.Publish(Text(), 0);
  auto n = st.SubscriberNext(*sub.sub);
  EXPECT_EQ(n.kind, EventState::Next::kResync);
  EXPECT_EQ(n.seq, last) << "the number current when the queue is read";
  auto e = st.SubscriberNext(*sub.sub);
  EXPECT_EQ(e.kind, EventState::Next::kNothing) << "events while overflowed are dropped";
}

TEST(EventStream, ReadyBacklogLiveAndPing) {
  runtime::FakeClock clock;
  TestBackend b;
  HandlerOptions opts;
  opts.clock = &clock;
  ExtServer s(b, true, true, opts);
  uint64_t a = s.handler->Publish(Text());
  s.handler->Publish(Text());
  Stream st(s, "Last-Event-ID: " + std::to_string(a) + "\r\n");
  ASSERT_TRUE(st.Until("event: ready\ndata: {\"seq\":" + std::to_string(a + 1) +
                       ",\"capabilities\":{\"read\":true,\"write\":true,\"system_clipboard\":true}}\n\n"));
  ASSERT_TRUE(st.Until("id: " + std::to_string(a + 1) + "\nevent: clipboard.changed\ndata: {\"seq\":" +
                       std::to_string(a + 1) + ",\"source\":\"system\""));
  EXPECT_EQ(st.got().find("id: " + std::to_string(a) + "\n"), std::string::npos);
  uint64_t live = s.handler->Publish(Text("external"));
  ASSERT_TRUE(st.Until("id: " + std::to_string(live) + "\nevent: clipboard.changed"));
  while (clock.PendingTimers() < 1) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(st.Until(": ping\n\n"));
}

TEST(EventStream, RotationEndsOpenStreamsAtOnce) {
  TestBackend b;
  ExtServer s(b);
  Stream st(s);
  ASSERT_TRUE(st.Until("event: ready"));
  s.Rotate("kivo_ext_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_TRUE(st.Ended());
  EXPECT_EQ(testing::Do(s, "GET", "/ext/v1/health").status, 401) << "the old token is refused";
}

// A stream asked for with a token whose revocation has already fired is
// refused, never opened as an empty success.
TEST(EventStream, AlreadyRevokedTokenIsRefused) {
  TestBackend b;
  ExtServer s(b);
  s.revoked->fire();  // the token is still accepted, its signal has fired
  auto r = testing::Do(s, "GET", "/ext/v1/events");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Reason(), "unauthorized");
}

TEST(EventStream, NinthStreamIsRefused) {
  TestBackend b;
  ExtServer s(b);
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Stream>(s));
    ASSERT_TRUE(open.back()->Until("event: ready"));
  }
  auto ninth = testing::Do(s, "GET", "/ext/v1/events");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.Reason(), "resource_exhausted");
  open.pop_back();
  // The closed stream's subscriber leaves once the server sees the hangup.
  int status = 0;
  for (int i = 0; i < 2000 && status != 200; ++i) {
    Stream again(s);
    if (again.Until("event: ready")) status = 200;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace kivo::extapi
