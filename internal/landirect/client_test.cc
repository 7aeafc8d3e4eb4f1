/*
 * Exercises the transfer stack over real loopback sockets, with a fake clock driving its time
 * limits. The fixture supplies a payload handler over files in memory. Most tests run the serving
 * side on a second thread, because it blocks until its connections end, and send requests through
 * a Client on the test thread. They then close one side and wait, in real time, for the serving
 * call to return, so that a hang becomes a failure.
 */
#include "internal/landirect/client.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/blake3/blake3.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/payload_handler.h"

namespace kivo::landirect {
namespace {

using runtime::Context;

// Has 32 hex digits, as MakeReverseBinding demands of a transfer id.
constexpr char kID[] = "00112233445566778899aabbccddeeff";

// Every call gives the same text, so the serving side, the accepting side and the request headers
// agree without sharing a variable.
std::string Token() {
  Secret s;
  s.fill(7);
  return EncodeLANSecret(s);
}

// Replaces the host's own prefixes with loopback, so the tests do not depend on the machine's
// network. The options keep a pointer to the clock, which is why each test declares its clock
// before its endpoints.
EndpointOptions Loopback(runtime::Clock& clock) {
  return {.prefixes = [] { return std::vector<Prefix>{*Prefix::ForTest("127.0.0.1/8")}; }, .clock = &clock};
}

// Borrows the string it reads from; the fixture's files_ map has to outlive every reader.
class MemFile : public ReadAtCloser {
 public:
  explicit MemFile(const std::string* d) : d_(d) {}
  Result<size_t> ReadAt(std::span<uint8_t> out, int64_t off) override {
    // An offset at or past the end gives 0 bytes, and a range crossing the end is cut: offset 8 of
    // the 10 bytes of "small file" gives 2, however large the buffer.
    size_t o = static_cast<size_t>(off), n = o >= d_->size() ? 0 : std::min(out.size(), d_->size() - o);
    std::copy_n(d_->data() + o, n, out.data());
    return n;
  }

 private:
  const std::string* d_;
};

std::string ReadAll(HttpResponse& r) {
  std::string out;
  std::vector<uint8_t> buf(100000);
  while (true) {
    auto n = r.Read(buf);
    // A read error ends the loop just like the end of the body, so a broken transfer shows up as
    // missing text. Callers therefore compare the content or its size.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

class BundleHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    files_[2] = "small file";
    // Five bytes more than a chunk, so the file has a full chunk 0 and a five-byte chunk 1.
    files_[3] = std::string(kChunkSize + 5, 'q');
    // Marks every 4093rd byte with the low byte of its own offset (offset 4093 gets 0xfd), so that
    // pieces joined in the wrong order do not compare equal to the file.
    for (size_t i = 0; i < files_[3].size(); i += 4093) files_[3][i] = static_cast<char>(i);
    Source s;
    // The ids of the two files are also their keys in files_, where the open callback looks them
    // up. Entry 1 is a directory and has no bytes there.
    s.entries = {{1, "dir", 0, 0, 0, true},
                 {2, "dir/a.txt", static_cast<int64_t>(files_[2].size()), 1, 0644, false},
                 {3, "dir/big", static_cast<int64_t>(files_[3].size()), 1, 0644, false}};
    s.open = [this](const Context&, uint32_t id) -> Result<std::unique_ptr<ReadAtCloser>> {
      return std::unique_ptr<ReadAtCloser>(std::make_unique<MemFile>(&files_.at(id)));
    };
    s.verify = [](const Context&, uint32_t) -> Status { return Ok(); };
    handler_ = std::move(*NewHandler(kID, Token(), std::move(s)));
  }
  HttpRequest Req(std::string method, std::string path, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::string("/v1/transfers/") + kID + path;
    // The authorization header stays first: the refused request in the forward test replaces it by
    // index.
    r.headers = {{"authorization", "Bearer " + Token()}, {"x-kivo-verified-bytes", "0"}};
    r.body = std::move(body);
    return r;
  }
  std::map<uint32_t, std::string> files_;
  std::shared_ptr<Handler> handler_;
};

// The whole stack between two endpoints on loopback: four pinned
// connections, HTTP/2 both ways, the payload handler behind them.
TEST_F(BundleHTTP, ForwardTransferOfManifestChunksAndBatch) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  // Declared before the client, so that a failed assertion destroys the client and its connections
  // before this future's destructor waits for Serve to return.
  auto served = std::async(std::launch::async, [&] {
    return Serve(*sender, bg, receiver->Fingerprint(), kID, Token(), handler_.get());
  });
  auto client = Dial(*receiver, bg, sender->Addrs(), sender->Fingerprint());
  ASSERT_TRUE(client) << client.error().Text();

  auto manifest = (*client)->Do(Req("GET", "/manifest?cursor=0&limit=1000"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)->status(), 200);
  auto page = DecodeManifestPage(ReadAll(**manifest));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries.size(), 3u);

  // Four chunk fetches at once, spread over the connections.
  std::vector<std::future<std::pair<std::string, std::string>>> fetches;
  // Each of the two chunks is fetched twice: i = 0 and 2 ask for chunk 0, i = 1 and 3 for chunk 1.
  for (int i = 0; i < 4; i++) {
    fetches.push_back(std::async(std::launch::async, [&, i] {
      auto r = (*client)->Do(Req("GET", "/files/3/chunks/" + std::to_string(i % 2)));
      if (!r) return std::pair<std::string, std::string>{"error", ""};
      // The body is read to its end first, because the trailers holding the digest are empty until
      // then.
      std::string body = ReadAll(**r);
      return std::pair{body, HeaderValue((*r)->trailers(), "x-chunk-blake3")};
    }));
  }
  for (int i = 0; i < 4; i++) {
    auto [body, digest] = fetches[static_cast<size_t>(i)].get();
    // substr stops at the end of the file, so for chunk 1 this is the last five bytes.
    std::string want = files_[3].substr(static_cast<size_t>(i % 2) * kChunkSize, kChunkSize);
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    EXPECT_EQ(digest, blake3::Hex(blake3::Hash(want)));
  }

  // HEAD carries the digest in the headers rather than the trailers, and no body.
  auto head = (*client)->Do(Req("HEAD", "/files/3/chunks/1"));
  ASSERT_TRUE(head);
  EXPECT_EQ(HeaderValue((*head)->headers(), "x-chunk-blake3"), blake3::Hex(blake3::Hash(files_[3].substr(kChunkSize))));
  EXPECT_EQ(ReadAll(**head), "");

  auto batch = (*client)->Do(Req("POST", "/batch", "{\"file_ids\":[2]}"));
  ASSERT_TRUE(batch);
  std::string records = ReadAll(**batch);
  // One requested file gives one record: a head of fixed length, the file's bytes, then 32 more
  // bytes.
  ASSERT_EQ(records.size(), kBatchHeadLen + files_[2].size() + 32);
  EXPECT_EQ(records.substr(kBatchHeadLen, files_[2].size()), files_[2]);

  HttpRequest unauth = Req("GET", "/manifest?cursor=0&limit=1");
  unauth.headers[0].second = "Bearer nope";
  auto denied = (*client)->Do(unauth);
  // A refusal by the handler is an ordinary response with a status, not an error from Do.
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)->status(), 401);

  (*client)->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  // With all connections closed, Do reports an interrupted transport rather than opening new ones.
  auto after = (*client)->Do(Req("GET", "/manifest?cursor=0&limit=1"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrTransportInterrupted));
}

// Bodies read in pieces of at most a given size, the transport's own
// buffers handed over where they fit: every piece keeps to its limit, the
// pieces join up to the bytes sent (also after a buffer is handed back and
// filled again), the trailers follow, and plain reads mix in.
TEST_F(BundleHTTP, BodiesReadInPiecesOfAnySizeArriveWhole) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  auto served = std::async(std::launch::async, [&] {
    return Serve(*sender, bg, receiver->Fingerprint(), kID, Token(), handler_.get());
  });
  auto client = Dial(*receiver, bg, sender->Addrs(), sender->Fingerprint());
  ASSERT_TRUE(client) << client.error().Text();
  const std::string chunk = files_[3].substr(0, kChunkSize);
  struct Case {
    size_t max;
    bool mix;  // every other piece through Read
  };
  // The limits run from single bytes to twice the chunk, where a piece could hold more than the
  // whole body. All cases share one client, so each also shows that the connections still work
  // after the one before.
  for (const Case c : {Case{1, false}, Case{4093, false}, Case{128 << 10, true}, Case{kChunkSize, false},
                       Case{2 * kChunkSize, true}}) {
    SCOPED_TRACE(c.max);
    auto r = (*client)->Do(Req("GET", "/files/3/chunks/0"));
    ASSERT_TRUE(r);
    std::string got, piece;
    std::vector<uint8_t> plain(c.max);
    for (int i = 0;; ++i) {
      // Odd turns use Read and even turns ReadSome, so in the mixed cases the two take bytes from
      // the same stream in alternation.
      if (c.mix && i % 2 == 1) {
        auto n = (**r).Read(plain);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(plain.data()), *n);
        continue;
      }
      auto n = (**r).ReadSome(piece, c.max);
      ASSERT_TRUE(n);
      // ReadSome replaces what the string held before, so the same string can be passed again on
      // each turn without clearing it.
      ASSERT_EQ(piece.size(), *n);
      ASSERT_LE(*n, c.max);
      if (*n == 0) break;
      got += piece;
      if (c.max == 1 && got.size() >= 70000) break;  // enough of the slow case
    }
    if (c.max == 1) {
      // The one-byte case stops before the body ends, so only the part received is compared and
      // the trailers are not looked at.
      EXPECT_TRUE(got == chunk.substr(0, got.size()));
      continue;
    }
    EXPECT_EQ(got.size(), chunk.size());
    EXPECT_TRUE(got == chunk);
    EXPECT_EQ(HeaderValue((*r)->trailers(), "x-chunk-blake3"), blake3::Hex(blake3::Hash(chunk)));
  }
  (*client)->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(BundleHTTP, ReverseTransfer) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  // Each side blocks until the other acts, so both run on their own threads. Their order does not
  // matter: the receiver has been listening since Endpoint::New, and the system queues a
  // connection that comes in before the accept.
  auto accepted = std::async(std::launch::async, [&] {
    return AcceptReverseClient(*receiver, bg, sender->Fingerprint(), kID, Token());
  });
  auto served = std::async(std::launch::async, [&] {
    return ReverseServe(*sender, bg, receiver->Addrs(), receiver->Fingerprint(), kID, Token(), handler_.get());
  });
  auto client = accepted.get();
  ASSERT_TRUE(client) << client.error().Text();
  auto r = (*client)->Do(Req("GET", "/manifest?cursor=0&limit=2"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status(), 200);
  // A limit of 2 out of three entries leaves more to fetch, so the page names where to go on.
  EXPECT_EQ(DecodeManifestPage(ReadAll(**r))->next_cursor, 2);
  // The sender's endpoint closing ends the serving and the client's
  // connections with it.
  sender->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Serving that ends because the endpoint closed still counts as success; the status of
  // ReverseServe reports failures of the set-up only.
  EXPECT_TRUE(served.get());
}

// A body, then two trailers once the client has looked at the trailers
// while the body is still open.
class LateTrailers : public Handler {
 public:
  void ServeHTTP(const HttpRequest&, ResponseWriter& w) override {
    w.SetHeader("trailer", "x-a, x-b");
    w.WriteHeader(200);
    const std::string part = "part";
    (void)w.Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
    // Holds the response open until the test has seen the body without trailers. A promise gives
    // out its future once, so one instance can serve one request.
    looked.get_future().wait();
    w.SetTrailer("x-a", "1");
    w.SetTrailer("x-b", "2");
  }
  std::promise<void> looked;
};

// The trailers arrive on the connection's thread while the reader may ask
// for them (a reader whose read failed looks at them for the error): until
// the body has ended it sees none, never part of them, and all of them
// after.
TEST_F(BundleHTTP, TrailersAskedBeforeTheBodyEndsAreNoneThenAll) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  LateTrailers late;
  auto served = std::async(std::launch::async, [&] {
    return Serve(*sender, bg, receiver->Fingerprint(), kID, Token(), &late);
  });
  auto client = Dial(*receiver, bg, sender->Addrs(), sender->Fingerprint());
  ASSERT_TRUE(client) << client.error().Text();
  auto r = (*client)->Do(Req("GET", "/manifest"));
  ASSERT_TRUE(r) << r.error().Text();
  // As long as "part", so a single read takes all the body bytes sent so far while the stream
  // stays open.
  std::vector<uint8_t> buf(4);
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n && *n == 4u);
  EXPECT_TRUE((*r)->trailers().empty()) << "the body has not ended";
  // Asked over and over while the trailers come in.
  std::atomic<bool> partial{false};
  std::atomic<bool> complete{false};
  std::thread asker([&] {
    while (!complete) {
      const HeaderList& t = (*r)->trailers();
      // The size is read once per turn, so both checks judge the same observation even if the
      // trailers arrive between them.
      const size_t size = t.size();
      if (size == 2) complete = true;
      else if (size != 0) partial = true;
    }
  });
  late.looked.set_value();
  const bool all = base::testing::WaitUntil([&] { return complete.load(); }, std::chrono::seconds(20));
  // Set also after a timeout; otherwise the asking thread would loop forever and the join would
  // hang.
  complete = true;
  asker.join();
  EXPECT_TRUE(all) << "the trailers never arrived";
  EXPECT_FALSE(partial) << "part of the trailers was seen";
  ASSERT_EQ(ReadAll(**r), "");
  EXPECT_EQ(HeaderValue((*r)->trailers(), "x-a"), "1");
  EXPECT_EQ(HeaderValue((*r)->trailers(), "x-b"), "2");
  r->reset();
  (*client)->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The handler is checked before anything is accepted or dialled, so both calls return at once
// without a peer.
TEST_F(BundleHTTP, MissingHandlerIsRefused) {
  runtime::FakeClock clock;
  auto ep = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  EXPECT_TRUE(Serve(*ep, bg, ep->Fingerprint(), kID, Token(), nullptr).error().Is(kErrConnectionUnavailable));
  EXPECT_TRUE(ReverseServe(*ep, bg, ep->Addrs(), ep->Fingerprint(), kID, Token(), nullptr)
                  .error()
                  .Is(kErrConnectionUnavailable));
}

// A bundle without streams for 45 s is closed by the serving side, and the
// client's requests then fail without trying again.
TEST_F(BundleHTTP, IdleBundleIsClosedByTheServer) {
  runtime::FakeClock clock;
  auto sender = std::move(*Endpoint::New(Loopback(clock)));
  auto receiver = std::move(*Endpoint::New(Loopback(clock)));
  auto bg = Context::BackgroundWithClock(clock);
  auto served = std::async(std::launch::async, [&] {
    return Serve(*sender, bg, receiver->Fingerprint(), kID, Token(), handler_.get());
  });
  auto client = Dial(*receiver, bg, sender->Addrs(), sender->Fingerprint());
  ASSERT_TRUE(client) << client.error().Text();
  auto r = (*client)->Do(Req("GET", "/manifest?cursor=0&limit=1"));
  ASSERT_TRUE(r);
  // Finishing the body and dropping the response leaves no stream open. The fake clock has not
  // moved, so the idle time is counted exactly from here.
  ReadAll(**r);
  r->reset();
  clock.Advance(kH2ServerIdle - std::chrono::seconds(1));
  // One second short of the limit the server has to be still serving; the next second brings the
  // total to exactly kH2ServerIdle.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  // The client learns of the close on its own time after the server has returned, so the request
  // is repeated until it fails as expected.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto after = (*client)->Do(Req("GET", "/manifest?cursor=0&limit=1"));
        return !after && after.error().Is(kErrTransportInterrupted);
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kivo::landirect
