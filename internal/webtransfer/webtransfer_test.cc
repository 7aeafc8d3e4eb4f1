/*
 * Exercises framing, offers, whole transfers and tickets. The exchange tests run Serve on a second
 * thread over local socket pairs and play the receiver either with Pull or by writing frames by
 * hand, which allows messages a real peer would not send. Reading the offer serves as the sign
 * that a receiver has been admitted, and the serve's result is read only after its thread has been
 * joined. Other tests script the sender, or wrap its stream so that one chosen write fails.
 */
#include "internal/webtransfer/webtransfer.h"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/webtransfer/pipe_test.h"
#include "internal/webtransfer/ticket.h"

namespace kivo::webtransfer {
namespace {

using testing::Pipe;
using testing::PipeListener;

// Has the 22 characters that Ticket::Valid demands, so the same value works for transfers and
// tickets. The hand-written hellos below repeat it literally and must change with it.
const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAA";

Status WriteRaw(Stream& s, std::string_view bytes) { return s.Write(cryptoutil::AsBytes(bytes)); }

// Builds a header without a payload, so a test can announce a length it never sends. Each cast
// keeps the low 8 bits: 65537 becomes the bytes 0, 1, 0, 1.
std::string Header(uint8_t type, uint32_t len) {
  return std::string{static_cast<char>(type), static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8), static_cast<char>(len)};
}

// The error text carries type and length only when a complete header was refused. Input that stops
// inside a header or payload gives the bare text, and a stream that ends before the first byte is
// the separate kEOF.
TEST(FrameTest, ReadingRefusesWhatNoWriterSends) {
  struct Case {
    std::string what, bytes;
    const ErrorKind* kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"type 9", Header(9, 0), &kErrMalformed, "webtransfer: malformed frame: type 9 length 0"},
      {"busy with a payload", Header(kBusy, 1) + "x", &kErrMalformed, "webtransfer: malformed frame: type 3 length 1"},
      {"data over 64 KiB", Header(kData, 65537), &kErrMalformed, "webtransfer: malformed frame: type 5 length 65537"},
      {"three header bytes", Header(kData, 1).substr(0, 3), &kErrMalformed, "webtransfer: malformed frame"},
      {"payload cut short", Header(kData, 4) + "ab", &kErrMalformed, "webtransfer: malformed frame"},
      {"nothing at all", "", &kEOF, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = Pipe();
    ASSERT_TRUE(WriteRaw(*a, c.bytes));
    // The half-close is what ends the input. The read below has no deadline, so without it the
    // truncated cases would wait forever for the missing bytes.
    a->CloseWrite();
    auto f = ReadFrame(*b, std::nullopt);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(*c.kind));
    EXPECT_EQ(f.error().Text(), c.text);
  }
}

// The two refused writes must leave nothing on the stream, since the first frame read back has to
// be the full 64 KiB one.
TEST(FrameTest, WritingChecksTheTypesLimitAndRoundTrips) {
  auto [a, b] = Pipe();
  EXPECT_TRUE(WriteFrame(*a, kBusy, "x").error().Is(kErrMalformed));
  EXPECT_TRUE(WriteFrame(*a, kData, std::string(kChunk + 1, 'x')).error().Is(kErrMalformed));
  // Nothing is reading yet, as both ends are used from this thread. The socket pair therefore has
  // to buffer 5 + 65536 bytes here and 5 more for the cancel frame.
  ASSERT_TRUE(WriteFrame(*a, kData, std::string(kChunk, 'x')));
  ASSERT_TRUE(WriteFrame(*a, kCancel, ""));
  auto f = ReadFrame(*b, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kData);
  EXPECT_EQ(f->payload.size(), kChunk);
  f = ReadFrame(*b, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kCancel);
}

// Valid JSON is not enough: null, an array, a number and a string are refused just like truncated
// text. A version written as 1.0 survives decoding, which the sender's check of the hello relies
// on.
TEST(FrameTest, ControlPayloadsMustBeObjects) {
  for (std::string_view bad : {"", "null", "[1]", "1", "{", "\"x\""}) {
    EXPECT_TRUE(DecodeControl(bad).error().Is(kErrMalformed)) << bad;
  }
  auto ok = DecodeControl(R"({"v":1.0,"x":[]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["v"].get<double>(), 1.0);
}

// The default digest has the right form but belongs to no content, which is enough for ValidOffer
// because it sees no item bytes.
Meta M(std::string kind, int64_t size, std::string sha = std::string(64, 'a')) {
  return Meta{std::move(kind), "", "text/plain", size, std::move(sha)};
}

TEST(OfferTest, ValidityRule) {
  struct Case {
    std::string what;
    Offer o;
    bool valid;
  };
  // The boundary pairs sit on either side of a limit, and their totals match the item sizes so
  // that only the limit under test can refuse them.
  std::vector<Meta> fifty(50, M("file", 1)), fiftyone(51, M("file", 1));
  Meta long_name = M("file", 0);
  long_name.name = std::string(255 * 2, '\0');
  // Overwrites each pair of zero bytes with one two-byte character, giving 255 code points in 510
  // bytes. Accepting this name shows that the limit counts code points and not bytes.
  for (size_t i = 0; i < long_name.name.size(); i += 2) long_name.name.replace(i, 2, "\xc3\xa9");  // 255 code points
  Meta longer = long_name;
  // One ASCII byte more makes 256 code points, just past the limit.
  longer.name += "x";
  const std::vector<Case> cases = {
      {"empty", {"t", {}, 0}, true},
      {"one text", {"t", {M("text", 3)}, 3}, true},
      {"no id", {"", {M("text", 3)}, 3}, false},
      {"id of 65 bytes", {std::string(65, 'a'), {M("text", 3)}, 3}, false},
      {"sum differs", {"t", {M("text", 3)}, 4}, false},
      {"negative size", {"t", {M("text", -1)}, -1}, false},
      {"unknown kind", {"t", {M("video", 1)}, 1}, false},
      {"upper-case digest", {"t", {M("text", 1, std::string(64, 'A'))}, 1}, false},
      {"short digest", {"t", {M("text", 1, std::string(63, 'a'))}, 1}, false},
      {"50 items", {"t", fifty, 50}, true},
      {"51 items", {"t", fiftyone, 51}, false},
      {"name of 255 code points", {"t", {long_name}, 0}, true},
      {"name of 256 code points", {"t", {longer}, 0}, false},
      {"running sum past 2^53", {"t", {M("file", kMaxRunningSum), M("file", 1)}, kMaxRunningSum + 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidOffer(c.o), c.valid) << c.what;
}

// The offer keeps its own field order, with transferId before items, unlike the control payloads
// whose keys are sorted. The expected prefix is exactly 28 characters long. Text after the first
// JSON value is ignored, while a fractional total or an id that is not a string makes the offer
// undecodable.
TEST(OfferTest, EncodesInFieldOrderAndDecodesTheFirstValueOnly) {
  Offer o{"id1", {Meta{"text", "", "text/plain", 2, std::string(64, 'b')}}, 2};
  const std::string text = EncodeOffer(o);
  EXPECT_EQ(text.substr(0, 28), R"({"transferId":"id1","items":)");
  EXPECT_NE(text.find(R"({"kind":"text","name":"","mime":"text/plain","size":2,"sha256":")"), std::string::npos);
  auto back = DecodeOffer(text + " {\"ignored\":1}");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items, o.items);
  EXPECT_EQ(back->total, 2);
  EXPECT_FALSE(DecodeOffer(R"({"transferId":"a","items":[],"total":1.5})"));
  EXPECT_FALSE(DecodeOffer(R"({"transferId":7})"));
  EXPECT_FALSE(DecodeOffer("[]"));
}

TEST(PrepareTest, FillsSizesAndDigestsWithinTheLimits) {
  // The size of 99 is deliberately wrong: Prepare must replace it with the real 2. The empty image
  // adds nothing, so the total is 2 + 0.
  auto p = Prepare({Item{{"text", "", "text/plain", 99, ""}, "hi"}, Item{{"image", "image.png", "image/png", 0, ""}, ""}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offer.total, 2);
  EXPECT_EQ(p->offer.transfer_id.size(), 22u);
  EXPECT_EQ(p->items[0].meta.size, 2);
  EXPECT_EQ(p->items[0].meta.sha256, cryptoutil::Sha256Hex(std::string_view("hi")));
  EXPECT_EQ(p->items[1].meta.sha256, cryptoutil::Sha256Hex(std::string_view("")));
  EXPECT_TRUE(ValidOffer(p->offer));

  // An empty list is refused with the same error as too many items or too many bytes, although
  // ValidOffer accepts an offer without items. An unknown kind is a protocol error instead.
  EXPECT_TRUE(Prepare({}).error().Is(kErrTooLarge));
  EXPECT_TRUE(Prepare(std::vector<Item>(51, Item{{"file", "f", "x", 0, ""}, "a"})).error().Is(kErrTooLarge));
  EXPECT_TRUE(Prepare({Item{{"file", "f", "x", 0, ""}, std::string(kMaxTotal + 1, 'a')}}).error().Is(kErrTooLarge));
  EXPECT_TRUE(Prepare({Item{{"video", "f", "x", 0, ""}, "a"}}).error().Is(kErrProtocol));
  // 12 bytes are 96 bits, exactly 16 base64 characters of 6 bits each.
  EXPECT_EQ(RandomID(12).size(), 16u);
}

// --- the exchange -------------------------------------------------------

struct Served {
  std::thread t;
  // Written by the serve thread without a lock, like the field below, so it may be read only after
  // the join.
  Status result;
  // Stays at -1 if no receiver is admitted, which differs from any real total.
  int64_t started = -1;
};

// Only files get a name. Size and digest are left blank for Prepare to fill in.
std::vector<Item> Items(std::vector<std::pair<std::string, std::string>> kv) {
  std::vector<Item> out;
  for (auto& [kind, data] : kv) out.push_back(Item{{kind, kind == "file" ? "f.bin" : "", "application/x", 0, ""}, data});
  return out;
}

// Runs one Serve per test in the background. A test calls Start, dials the listener for each
// receiver it wants and calls Finish for the result. Tests that stop earlier leave the ending to
// TearDown.
class ExchangeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The context must end before the join: a failed assertion can leave Serve waiting for a
    // receiver, and the join would then never return. Tests that called Finish have already joined
    // the thread.
    cancel_();
    if (served_.t.joinable()) served_.t.join();
  }
  void Start(std::vector<Item> items) {
    auto p = Prepare(std::move(items));
    ASSERT_TRUE(p);
    // Kept in the fixture because Serve refers to the items and the offer for as long as it runs.
    prepared_ = std::move(*p);
    served_.t = std::thread([this] {
      Events ev;
      ev.started = [this](int64_t total) { served_.started = total; };
      served_.result = Serve(ctx_, listener_, kToken, prepared_.items, prepared_.offer, ev);
    });
  }
  // May be called once per test, since joining a thread that is already joined throws.
  Status Finish() {
    served_.t.join();
    return served_.result;
  }
  static Status Keep(const std::string&, const std::vector<Meta>&, int64_t) { return Ok(); }

  // Declared before the context and the cancel function, which are initialised from it in
  // declaration order.
  std::pair<runtime::Context, runtime::CancelFunc> pair_ = runtime::Context::WithCancel(runtime::Context::Background());
  runtime::Context ctx_ = pair_.first;
  runtime::CancelFunc cancel_ = pair_.second;
  PipeListener listener_;
  Prepared prepared_;
  Served served_;
};

TEST_F(ExchangeTest, DeliversItemsInChunksWithEmptyItemsAsMetadataOnly) {
  // 3 * 65536 + 17 = 196625 bytes travel as three full data frames and one of 17 bytes. The text
  // "hello" takes one frame and the empty text none, as the chunk loop does not run for it; it is
  // known only from the offer.
  std::string big(3 * kChunk + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Start(Items({{"text", "hello"}, {"text", ""}, {"file", big}}));
  auto c = listener_.Dial();
  std::string seen_id;
  auto got = Pull(runtime::Context::Background(), *c, kToken,
                  [&](const std::string& id, const std::vector<Meta>& items, int64_t total) {
                    seen_id = id;
                    EXPECT_EQ(items.size(), 3u);
                    EXPECT_EQ(total, static_cast<int64_t>(5 + big.size()));
                    return Status(Ok());
                  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(seen_id, prepared_.offer.transfer_id);
  EXPECT_EQ(got->Data(0), "hello");
  EXPECT_EQ(got->Data(1), "");
  EXPECT_EQ(got->items[1].sha256, cryptoutil::Sha256Hex(std::string_view("")));
  EXPECT_EQ(got->Data(2), big);
  EXPECT_TRUE(Finish());
  EXPECT_EQ(served_.started, static_cast<int64_t>(5 + big.size()));
}

// All the connections go to the same Serve, so the test also shows that a refused hello does not
// use up the transfer.
TEST_F(ExchangeTest, HellosThatFailGetNoAnswer) {
  Start(Items({{"text", "x"}}));
  // In order: a wrong token, an unsupported version, a version given as a string, and no version
  // at all. The last is refused for the missing version before its short token is looked at.
  for (const std::string hello : {R"({"k":"BBBBBBBBBBBBBBBBBBBBBB","role":"pull","v":1})",
                                   R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":2})",
                                   R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":"1"})", R"({"k":"short"})"}) {
    SCOPED_TRACE(hello);
    auto c = listener_.Dial();
    ASSERT_TRUE(WriteFrame(*c, kHello, hello));
    // The deadline makes the test fail instead of hang if the sender keeps the connection open
    // without a word. What is expected is a clean end of the stream.
    auto f = ReadFrame(*c, runtime::SystemClock().Now() + std::chrono::seconds(10));
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(kEOF)) << f.error().Text();
  }
  // The same through Pull: the connection ends without an answer.
  auto c = listener_.Dial();
  auto got = Pull(runtime::Context::Background(), *c, "BBBBBBBBBBBBBBBBBBBBBB", Keep);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("webtransfer: connection lost: ")) << got.error().Text();
  EXPECT_TRUE(got.error().Is(kErrConnectionLost));
  // A hello with 1.0 is as good as 1, and the payload is still there.
  auto ok = listener_.Dial();
  ASSERT_TRUE(WriteFrame(*ok, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1.0})"));
  auto offer = ReadFrame(*ok, std::nullopt);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, kOffer);
}

TEST_F(ExchangeTest, OnlyOneReceiverIsEverServed) {
  Start(Items({{"text", "x"}}));
  auto first = listener_.Dial();
  ASSERT_TRUE(WriteFrame(*first, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1})"));
  // The sender marks itself as taken before it writes the offer, so once this has arrived the
  // connections below are certain to find it busy.
  auto offer = ReadFrame(*first, std::nullopt);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->type, kOffer);
  // While the first is served, a second receiver and another role get busy.
  auto second = listener_.Dial();
  auto got = Pull(runtime::Context::Background(), *second, kToken, Keep);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrBusy));
  auto push = listener_.Dial();
  // The token is right and only the role is not pull, so the answer is a busy frame and not
  // silence.
  ASSERT_TRUE(WriteFrame(*push, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"push","v":1})"));
  auto busy = ReadFrame(*push, std::nullopt);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->type, kBusy);
  // The first walks away: the serve ends with that failure, for good.
  first->Close();
  // Whether the sender notices through a failed write or through its reader's end of stream, the
  // result is the same lost connection. The listener does not go back to waiting for another
  // receiver.
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrConnectionLost)) << st.error().Text();
}

// A sender written frame by frame, for what a real sender never sends.
class RawSender {
 public:
  // One end is handed to Pull and the other is driven by the test. The stream has no thread of its
  // own, so the scripted side must run beside Pull.
  RawSender() : pipe_(Pipe()) {}
  Stream& receiver() { return *pipe_.first; }
  Stream& wire() { return *pipe_.second; }
  // Reads the hello, then sends `offer`.
  void Offer(const Offer& o) {
    auto hello = ReadFrame(wire(), std::nullopt);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, kHello);
    // Pins the exact bytes of the hello, including the sorted key order.
    EXPECT_EQ(hello->payload, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1})");
    ASSERT_TRUE(WriteFrame(wire(), kOffer, EncodeOffer(o)));
  }
  // Collects frames until a read fails. The receiver's end should be closed first, otherwise the
  // last read sits out its full 10 seconds.
  std::vector<Frame> Rest() {
    std::vector<Frame> out;
    while (auto f = ReadFrame(wire(), runtime::SystemClock().Now() + std::chrono::seconds(10))) out.push_back(*f);
    return out;
  }

 private:
  std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> pipe_;
};

// Each case scripts what follows the hello and lists every frame the receiver must send back. The
// lists end with a cancel because Pull sends one after any failure while its context is alive,
// even when it has already sent a reject or a receipt.
TEST(PullTest, RefusesOffersOverTheLimitAndDataPastTheTotal) {
  const std::string sha = cryptoutil::Sha256Hex(std::string_view("ab"));
  struct Case {
    std::string what;
    webtransfer::Offer offer;
    std::vector<std::pair<uint8_t, std::string>> then;
    const ErrorKind* kind;
    std::vector<std::pair<uint8_t, std::string>> answers;
  };
  // The first offer is well formed and only too large, so it gets a reject with a reason. "Done
  // too early" fails because 0 of 2 bytes have arrived, and "aX" has the right length but the
  // wrong digest, so it gets a negative receipt.
  const std::vector<Case> cases = {
      {"20 MiB and one byte",
       {"t", {Meta{"file", "f", "x", kMaxTotal + 1, std::string(64, 'a')}}, kMaxTotal + 1},
       {},
       &kErrTooLarge,
       {{kReject, R"({"reason":"too-large"})"}, {kCancel, ""}}},
      {"data past the total",
       {"t", {Meta{"text", "", "text/plain", 2, sha}}, 2},
       {{kData, "abc"}},
       &kErrProtocol,
       {{kCancel, ""}}},
      {"done for another transfer",
       {"t", {Meta{"text", "", "text/plain", 2, sha}}, 2},
       {{kData, "ab"}, {kDone, R"({"transferId":"u"})"}},
       &kErrProtocol,
       {{kCancel, ""}}},
      {"done too early", {"t", {Meta{"text", "", "text/plain", 2, sha}}, 2}, {{kDone, R"({"transferId":"t"})"}},
       &kErrProtocol, {{kCancel, ""}}},
      {"changed in transit",
       {"t", {Meta{"text", "", "text/plain", 2, sha}}, 2},
       {{kData, "aX"}, {kDone, R"({"transferId":"t"})"}},
       &kErrIntegrity,
       {{kReceipt, R"({"ok":false,"transferId":"t"})"}, {kCancel, ""}}},
      {"sender cancels", {"t", {Meta{"text", "", "text/plain", 2, sha}}, 2}, {{kCancel, ""}}, &kErrCancelled,
       {{kCancel, ""}}},
      {"an invalid offer", {"", {}, 0}, {}, &kErrProtocol, {{kCancel, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSender s;
    std::thread t([&] {
      s.Offer(c.offer);
      for (const auto& [type, payload] : c.then) ASSERT_TRUE(WriteFrame(s.wire(), type, payload));
    });
    auto got = Pull(runtime::Context::Background(), s.receiver(), kToken,
                    [](const std::string&, const std::vector<Meta>&, int64_t) { return Status(Ok()); });
    // Joined before any assertion, as a fatal one would leave the loop body and destroy a running
    // thread, which terminates the process.
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().Text();
    // Pull leaves the stream open after a failure. Closing it gives Rest the end of the stream
    // after the frames already written.
    s.receiver().Close();
    auto rest = s.Rest();
    ASSERT_EQ(rest.size(), c.answers.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      EXPECT_EQ(rest[i].type, c.answers[i].first);
      EXPECT_EQ(rest[i].payload, c.answers[i].second);
    }
  }
}

// The sender streams five chunks without waiting, so the refusal may reach it between two chunks,
// after a failed write or while it waits for the receipt. Each way must end in kErrRejected. Its
// reader takes just one frame, so the cancel that follows the reject does not replace it.
TEST_F(ExchangeTest, ARefusedOfferReachesTheSenderAsRejected) {
  Start(Items({{"file", std::string(5 * kChunk, 'z')}}));
  auto c = listener_.Dial();
  auto got = Pull(runtime::Context::Background(), *c, kToken, [](const std::string&, const std::vector<Meta>&, int64_t) {
    return Status(Fail(Error::New("no room")));
  });
  ASSERT_FALSE(got);
  // The puller gets its own callback's error back unchanged; only the sender sees the fixed
  // rejection.
  EXPECT_EQ(got.error().Text(), "no room");
  // Releases a sender that is still blocked writing into a full socket. The reject was written
  // earlier and can still be read.
  c->Close();
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrRejected)) << st.error().Text();
}

// The sender's stream, whose write of the done frame fails once the test
// lets it: as when the receiver has refused and closed its end meanwhile.
class DoneFails final : public Stream {
 public:
  explicit DoneFails(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) override {
    return s_->Read(buf, deadline);
  }
  Status Write(std::span<const uint8_t> data) override {
    // A frame starts with its type byte, so a write beginning with 6 is taken for the done frame.
    // The test's only item is "x", whose byte is 120 and cannot be mistaken for it.
    if (data.empty() || data[0] != kDone) return s_->Write(data);
    base::MutexLock l(mu_);
    // Announced before waiting, so the test knows that the sender is past its last check for an
    // early answer. The wait gives up the lock, which lets Break set the flag.
    writing_done_ = true;
    cv_.SignalAll();
    while (!fail_) cv_.Wait(mu_);
    return Fail(Error::New("broken pipe"));
  }
  // Returns once the sender is writing its done frame.
  void WaitForTheDoneWrite() {
    base::MutexLock l(mu_);
    while (!writing_done_) cv_.Wait(mu_);
  }
  bool CloseWrite() override { return s_->CloseWrite(); }
  void Close() override {
    // A writer parked in Write waits on the condition variable and not on the socket. Without
    // this, closing the stream would not wake it, and Serve would hang when joining its threads.
    Break();
    s_->Close();
  }
  // The flag stays set, so a done write that starts after the break fails at once instead of
  // waiting.
  void Break() {
    base::MutexLock l(mu_);
    fail_ = true;
    cv_.SignalAll();
  }

 private:
  std::unique_ptr<Stream> s_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool fail_ GUARDED_BY(mu_) = false;
  bool writing_done_ GUARDED_BY(mu_) = false;
};

class DoneFailsListener final : public Listener {
 public:
  Result<std::unique_ptr<Stream>> Accept() override {
    auto s = pipes.Accept();
    if (!s) return Fail(s.error());
    auto wrapped = std::make_unique<DoneFails>(std::move(*s));
    {
      base::MutexLock l(mu_);
      // Only borrowed: the stream returned below owns the wrapper. References from Accepted are
      // therefore valid only while Serve still holds that stream.
      last_ = wrapped.get();
      cv_.SignalAll();
    }
    return std::unique_ptr<Stream>(std::move(wrapped));
  }
  void Close() override { pipes.Close(); }
  DoneFails& Accepted() {
    base::MutexLock l(mu_);
    while (last_ == nullptr) cv_.Wait(mu_);
    return *last_;
  }
  // Public so that the test can dial the inner listener directly; only the sender's end gets
  // wrapped.
  PipeListener pipes;

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  DoneFails* last_ GUARDED_BY(mu_) = nullptr;
};

// A receiver that refuses the offer says so and closes; the sender, which
// sent the data without waiting, meets the closed end on its last write
// and still ends "rejected", not with a lost connection.
TEST(SendTest, ARefusalBeforeTheLastWriteFailsIsWhatTheSenderHears) {
  // The limits are shared by the whole process. Restoring them in a destructor covers the early
  // returns of failed assertions too, so later tests see the usual values.
  struct Restore {
    Limits saved = TestLimits();
    ~Restore() { TestLimits() = saved; }
  } restore;
  // However slowly the reader runs, it reads the refusal in time.
  TestLimits().after_failed_write = std::chrono::seconds(60);
  auto prepared = Prepare(Items({{"text", "x"}}));
  ASSERT_TRUE(prepared);
  DoneFailsListener l;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  Status result;
  std::thread serve([&, &ctx = ctx] { result = Serve(ctx, l, kToken, prepared->items, prepared->offer, {}); });
  auto c = l.pipes.Dial();
  ASSERT_TRUE(WriteFrame(*c, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1})"));
  auto offer = ReadFrame(*c, std::nullopt);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->type, kOffer);
  // Past every look for an answer: the sender is on its last write.
  l.Accepted().WaitForTheDoneWrite();
  // The order matters: the reject is on the stream before the write is allowed to fail. The sender
  // then turns to its reader, waits up to the 60 seconds set above and reports what the reader
  // found instead of the broken pipe.
  ASSERT_TRUE(WriteFrame(*c, kReject, R"({"reason":"rejected"})"));
  l.Accepted().Break();
  serve.join();
  // The context ends only after the serve has returned, so the result cannot be the context's
  // error.
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrRejected)) << result.error().Text();
}

TEST_F(ExchangeTest, ABadReceiptIsAnIntegrityFailureForTheSender) {
  Start(Items({{"text", "ab"}}));
  auto c = listener_.Dial();
  ASSERT_TRUE(WriteFrame(*c, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1})"));
  // The two bytes fit in one chunk, so exactly three frames precede the receipt.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadFrame(*c, std::nullopt));  // offer, data, done
  // The transfer id is the right one, which takes the sender past its protocol check to the ok
  // flag. A wrong id would give kErrProtocol instead.
  ASSERT_TRUE(WriteFrame(*c, kReceipt, nlohmann::json{{"ok", false}, {"transferId", prepared_.offer.transfer_id}}.dump()));
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrIntegrity));
}

TEST_F(ExchangeTest, TheEndOfThePullersContextWinsAndSendsNoCancel) {
  auto [a, b] = Pipe();
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, &b = b, &cancel = cancel] {
    auto hello = ReadFrame(*b, std::nullopt);
    ASSERT_TRUE(hello);
    const std::string sha = cryptoutil::Sha256Hex(std::string_view("ab"));
    ASSERT_TRUE(WriteFrame(*b, kOffer, EncodeOffer({"t", {Meta{"text", "", "text/plain", 2, sha}}, 2})));
    // Sends 1 of the 2 announced bytes, so the pull cannot complete and is still under way when
    // the context ends.
    ASSERT_TRUE(WriteFrame(*b, kData, "a"));
    cancel();
  });
  auto got = Pull(ctx, *a, kToken, Keep);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(runtime::kCanceled)) << got.error().Text();
  // Pull has returned, so anything it sent would be readable by now. A clean end of the stream
  // shows that no cancel frame was written.
  auto more = ReadFrame(*b, runtime::SystemClock().Now() + std::chrono::seconds(5));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(kEOF));
}

TEST_F(ExchangeTest, TheServesContextEndingClosesTheActiveConnection) {
  Start(Items({{"text", "ab"}}));
  auto c = listener_.Dial();
  ASSERT_TRUE(WriteFrame(*c, kHello, R"({"k":"AAAAAAAAAAAAAAAAAAAAAA","role":"pull","v":1})"));
  // With the offer received, the connection is being served when the context ends. Run then takes
  // the context's error as its result before closing the connection, so the failures this causes
  // do not hide it.
  ASSERT_TRUE(ReadFrame(*c, std::nullopt));
  cancel_();
  auto st = Finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kCanceled));
}

// --- tickets and links --------------------------------------------------

const std::string kAddr = "nt" + std::string(40, 'Q') + "_-9";

// Checks the literal text because the JSON is an exchange format: compact, with keys in sorted
// order.
TEST(TicketTest, EncodesCompactlyAndParsesBack) {
  Ticket t{kAddr, kToken};
  const std::string text = t.Encode();
  EXPECT_EQ(text, R"({"c":")" + kAddr + R"(","k":")" + kToken + R"(","kind":"kv-web-try","v":1})");
  auto back = ParseTicket(text);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.ticket.addr, kAddr);
  EXPECT_EQ(back.ticket.token, kToken);
  EXPECT_EQ(t.Link(), std::string(kLinkOrigin) + "/#c=" + kAddr + "&k=" + kToken);
}

TEST(TicketTest, ParseAndValidity) {
  // Fills a valid envelope so that a case differs from a good ticket only in the address, the
  // token or the extra members.
  auto with = [](std::string c, std::string k, std::string extra = "") {
    return R"({"c":")" + c + R"(","k":")" + k + R"(","kind":"kv-web-try","v":1)" + extra + "}";
  };
  struct Case {
    std::string what, text;
    bool ok;
  };
  // Lengths are tested at the edges: 2 + 15 = 17 bytes is one too short, 2 + 16 = 18 passes, 2 +
  // 2048 = 2050 passes and 2051 fails. The token with fill still has 20 + 2 = 22 characters, so
  // only its "=" can be what is refused.
  const std::vector<Case> cases = {
      {"extra members", with(kAddr, kToken, R"(,"x":[1])"), true},
      {"v 2", R"({"c":")" + kAddr + R"(","k":")" + kToken + R"(","kind":"kv-web-try","v":2})", false},
      {"v 1.5", R"({"c":")" + kAddr + R"(","k":")" + kToken + R"(","kind":"kv-web-try","v":1.5})", false},
      {"kind in other case", R"({"c":")" + kAddr + R"(","k":")" + kToken + R"(","kind":"KV-web-try","v":1})", false},
      {"not JSON", "kv-web-try", false},
      {"address of 17 bytes", with("nt" + std::string(15, 'a'), kToken), false},
      {"address of 18 bytes", with("nt" + std::string(16, 'a'), kToken), true},
      {"address of 2050 bytes", with("nt" + std::string(2048, 'a'), kToken), true},
      {"address of 2051 bytes", with("nt" + std::string(2049, 'a'), kToken), false},
      {"upper-case prefix", with("NT" + std::string(20, 'a'), kToken), false},
      {"plus in address", with(kAddr + "+", kToken), false},
      {"slash in address", with(kAddr + "/", kToken), false},
      {"fill in address", with(kAddr + "=", kToken), false},
      {"token of 21", with(kAddr, kToken.substr(1)), false},
      {"token of 23", with(kAddr, kToken + "A"), false},
      {"token with fill", with(kAddr, kToken.substr(2) + "=="), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTicket(c.text).ok, c.ok) << c.what;
  // A ticket that fails validity still comes back.
  EXPECT_EQ(ParseTicket(with(kAddr, "short")).ticket.token, "short");
}

TEST(LinkTest, AcceptsFragmentsWhereverTheyAreWritten) {
  const std::string q = "c=" + kAddr + "&k=" + kToken;
  struct Case {
    std::string what, text;
    bool ok;
  };
  // In the escaped case 21 characters plus "%41", which decodes to A, make a full token of 22.
  // Parameters in the query part do not count, because the first key then contains the whole start
  // of the URL. The bad escape sits in an unrelated parameter and still spoils the link.
  const std::vector<Case> cases = {
      {"full URL", "https://example.org/some/path#" + q, true},
      {"other origin and spaces", "  http://x.test/#" + q + "\n", true},
      {"fragment alone", "#" + q, true},
      {"bare query", q, true},
      {"extra parameters", q + "&z=1", true},
      {"escaped values", "#c=" + kAddr + "&k=" + kToken.substr(0, 21) + "%41", true},
      {"in the query part", "https://x.test/?" + q, false},
      {"semicolon", "#" + q + ";x=1", false},
      {"bad escape", "#" + q + "&z=%zz", false},
      {"token missing", "#c=" + kAddr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLink(c.text).ok, c.ok) << c.what;
  auto t = ParseLink("https://a.test/#" + q);
  EXPECT_EQ(t.ticket.addr, kAddr);
  EXPECT_EQ(t.ticket.token, kToken);
}

TEST(SourceProblemTest, ExplainsWhatIsNeitherCodeNorLink) {
  struct Case {
    std::string text, reason;
  };
  // Spaces and a dash within six digits are accepted as a code, while five digits are not.
  const std::vector<Case> cases = {
      {" 123 456 ", ""},
      {"123-456", ""},
      {"https://x.test/#c=" + kAddr + "&k=" + kToken, ""},
      {"kivo-pair:abc", "pairing_code"},
      {kAddr, "invalid"},
      {"hello", "invalid"},
      {"12345", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceProblem(c.text).reason, c.reason) << c.text;
  // The reason is "invalid" for a bare address and for arbitrary text alike, so only the message
  // tells these two apart.
  EXPECT_EQ(SourceProblem(kAddr).message, "an address alone cannot start a transfer; use the link or the 6-digit code");
  EXPECT_EQ(SourceProblem("kivo-pair:x").message, "this is a pairing ticket; use `kivo device add`");
  EXPECT_EQ(SourceProblem("x").message, "expected a 6-digit code or a transfer link");
}

}  // namespace
}  // namespace kivo::webtransfer
