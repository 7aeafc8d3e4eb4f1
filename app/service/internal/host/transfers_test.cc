// Temporary transfers: what a snapshot may send, the table of started
// transfers (states, cancelling, expiry, forgetting), and receiving by
// code or link between two ends over local socket pairs, with the code
// service on loopback.
#include "app/service/internal/host/transfers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"
#include "internal/ntlnet/credentials.h"
#include "internal/rendezvous/client.h"
#include "internal/rendezvous/fake_service_test.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/webtransfer/pipe_test.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

const runtime::Context kBg = runtime::Context::Background();

struct Want {
  std::string message, reason;
  int64_t status;
};

// The ASSERT ends just this helper, so a test goes on after an error that is no refusal. A refusal
// must match in message, reason and status; `what` names the case in the output.
void ExpectRefusal(const Error& e, const Want& w, const std::string& what) {
  auto r = api::AsRefusal(e);
  ASSERT_TRUE(r) << what << ": " << e.Text();
  EXPECT_EQ(r->message, w.message) << what;
  EXPECT_EQ(r->reason, w.reason) << what;
  EXPECT_EQ(r->status, w.status) << what;
}

// Listeners and dials over socket pairs, found by a made-up address.
class PipeNetwork final : public TransferNetwork {
 public:
  // The count of listeners ends the address, so the first is "nt", twenty a's and "0", the next
  // ends in "1". Entries are not removed from the map, which keeps the addresses distinct and lets
  // Dial tell a closed listener from a live one.
  Result<Listening> Listen() override {
    auto l = std::make_shared<webtransfer::testing::PipeListener>();
    base::MutexLock lk(mu_);
    const std::string addr = "nt" + std::string(20, 'a') + std::to_string(listeners_.size());
    listeners_[addr] = l;
    return Listening{std::make_unique<Shared>(l), addr};
  }
  // An address containing "bad" stands for one the overlay can't parse, and is refused before the
  // table is looked at. The lock covers just the lookup; the listener's own Dial runs after it is
  // released, kept alive by the local shared_ptr.
  Result<std::unique_ptr<webtransfer::Stream>> Dial(const runtime::Context&, const std::string& addr) override {
    if (addr.find("bad") != std::string::npos) return Fail(ntlnet::kErrInvalidPeerAddress);
    std::shared_ptr<webtransfer::testing::PipeListener> l;
    {
      base::MutexLock lk(mu_);
      if (auto it = listeners_.find(addr); it != listeners_.end()) l = it->second;
    }
    // What the overlay's dial gives once its time ran out.
    if (!l || l->Closed()) return Fail(runtime::kDeadlineExceeded);
    return l->Dial();
  }

 private:
  // Listening wants sole ownership of a listener, while the map must keep hold of the same one for
  // later dials. This wrapper forwards to the shared listener, so Dial can still ask Closed()
  // after the owner has destroyed its handle.
  class Shared final : public webtransfer::Listener {
   public:
    explicit Shared(std::shared_ptr<webtransfer::testing::PipeListener> l) : l_(std::move(l)) {}
    Result<std::unique_ptr<webtransfer::Stream>> Accept() override { return l_->Accept(); }
    void Close() override { l_->Close(); }

   private:
    std::shared_ptr<webtransfer::testing::PipeListener> l_;
  };
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<webtransfer::testing::PipeListener>> listeners_ GUARDED_BY(mu_);
};

// The engine's side of an admitted transfer: what it was offered and given.
class RecordingAdmission final : public engine::road::Admission {
 public:
  explicit RecordingAdmission(std::string inbox) : inbox_(std::move(inbox)) {}
  const std::string& Inbox() const override { return inbox_; }
  // Keeps a copy of the snapshot for the test to read. A call with ok false clears `delivered` but
  // still sets `done`, so the two together tell a refusal from no call at all.
  engine::road::ReceiveResult Done(const clip::Snapshot& snap, const std::string&, bool ok) override {
    delivered = ok ? std::optional(snap) : std::nullopt;
    done = true;
    return ok ? engine::road::ReceiveResult::kDelivered : engine::road::ReceiveResult::kRefused;
  }
  engine::road::ReceiveResult Fail(const Error&) override { return engine::road::ReceiveResult::kRefused; }
  std::string Complete(const clip::Snapshot&, const std::string&) override { return "delivered"; }
  std::optional<runtime::Context> SharedContext() const override { return std::nullopt; }
  bool MarkDiscard() override { return false; }
  void Discard() override {}
  std::optional<clip::Snapshot> delivered;
  bool done = false;

 private:
  std::string inbox_;
};

// One entry of a snapshot's "Parts" as JSON. The bytes travel as base64, so binary content such as
// a PNG signature survives.
nlohmann::json Part(const std::string& format, const std::string& s) {
  return {{"Format", format},
          {"Data", encoding::Base64StdEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))}};
}
nlohmann::json Text(const std::string& s) { return Part("text/plain", s); }

TEST(Transfers, WhatASnapshotMaySend) {
  TestDir d;
  WriteFile(d / "notes.md", "# hi");
  WriteFile(d / "blob", "x");
  {
    std::ofstream big(d / "big", std::ios::binary);
    big.seekp(kTransferMaxBytes);
    big.put('x');  // one byte over 20 MiB, sparse
  }
  auto file = [&](const std::string& path) { return nlohmann::json{{"Name", path.substr(path.rfind('/') + 1)}, {"Path", path}}; };
  // Six inputs give four items: the empty text and the HTML part are dropped, the empty PNG is
  // kept, and both files follow the parts in order.
  auto items = Transfers::Items({{"Parts", {Text("hello"), Text(""), Part("image/png", ""), Part("text/html", "<b>")}},
                                 {"Files", {file(d / "notes.md"), file(d / "blob")}}});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].meta.kind, "text");
  EXPECT_EQ((*items)[0].meta.mime, "text/plain;charset=utf-8");
  EXPECT_EQ((*items)[0].data, "hello");
  EXPECT_EQ((*items)[1].meta.kind, "image");  // an empty PNG still travels
  EXPECT_EQ((*items)[1].meta.name, "image.png");
  // The file's type follows its name: notes.md is markdown, while "blob" has no extension and
  // falls back to plain bytes below.
  EXPECT_EQ((*items)[2].meta.mime, "text/markdown");
  EXPECT_EQ((*items)[2].data, "# hi");
  EXPECT_EQ((*items)[3].meta.mime, "application/octet-stream");

  struct Case {
    const char* name;
    nlohmann::json snapshot;
    Want want;
  } cases[] = {
      {"nothing", nlohmann::json::object(), {"nothing to send", "invalid_argument", 400}},
      {"only an empty text", {{"Parts", {Text("")}}}, {"nothing to send", "invalid_argument", 400}},
      {"html and jpeg only", {{"Parts", {Part("text/html", "x"), Part("image/jpeg", "y")}}}, {"nothing to send", "invalid_argument", 400}},
      {"relative file", {{"Files", {{{"Name", "a"}, {"Path", "a"}}}}}, {"files must be absolute paths", "invalid_argument", 400}},
      {"missing file", {{"Files", {file(d / "gone")}}}, {"a file is missing or not a regular file", "invalid_argument", 400}},
      {"directory", {{"Files", {file(d.path())}}}, {"a file is missing or not a regular file", "invalid_argument", 400}},
      {"file over 20 MiB", {{"Files", {file(d / "big")}}}, {"the content is over the 20 MiB transfer limit", "limit_exceeded", 413}},
      {"not a snapshot", {{"Parts", "x"}}, {"invalid transfer", "invalid_argument", 400}},
  };
  // Items is static and needs no network, so each case checks the refusal of the content alone,
  // before a listener or a code could exist.
  for (const auto& c : cases) {
    auto r = Transfers::Items(c.snapshot);
    ASSERT_FALSE(r) << c.name;
    ExpectRefusal(r.error(), c.want, c.name);
  }
}

// The kinds of event one side emitted, from the threads that serve it.
class Events {
 public:
  void Add(const std::string& kind) {
    base::MutexLock l(mu_);
    kinds_.push_back(kind);
  }
  // Returns a copy made under the lock, so a test can compare the list while a serving thread is
  // still adding to it.
  std::vector<std::string> Kinds() {
    base::MutexLock l(mu_);
    return kinds_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> kinds_ GUARDED_BY(mu_);
};

// A sender and a receiver that share one network, one fake clock and one code service, all in this
// process. Member order matters: the code service needs the clock, `url` needs the service, and
// the two Transfers come last, so they are destroyed before the state their hooks point to.
class TransfersTest : public ::testing::Test {
 protected:
  TransferHooks Hooks(Events* events) {
    TransferHooks h;
    // Reads `url` at each call instead of copying it, so a test can point a sender that already
    // exists at another code service.
    h.rendezvous_url = [this] { return url; };
    h.emit = [events](const std::string& kind, const std::string&) { events->Add(kind); };
    h.admit = [this](const engine::road::TransferOffer& o) -> Result<std::unique_ptr<engine::road::TransferInbox>> {
      // The offer is recorded before the refusal is decided, so a refused one counts too, and the
      // count then numbers the directories: the first offer unpacks into "/t1".
      offers.push_back(o);
      if (refuse) return Fail(engine::NewErr(engine::kPermissionDenied, "the engine did not accept this transfer"));
      const std::string dir = inbox.path() + fmt::format("/t{}", offers.size());
      std::filesystem::create_directories(dir);
      // The fixture keeps a share of the admission, so a test can read what was delivered after
      // the inbox that used it is gone.
      admission = std::make_shared<RecordingAdmission>(inbox.path());
      return std::make_unique<engine::road::TransferInbox>(dir, admission);
    };
    return h;
  }
  // An id that Get refuses reads as "gone" instead of failing the test, which lets this be polled
  // inside WaitUntil.
  std::string StateOf(Transfers& t, const std::string& id) {
    auto r = t.Get(id);
    return r ? (*r)["state"].get<std::string>() : "gone";
  }

  runtime::FakeClock clock;
  rendezvous::testing::FakeRendezvous rv{clock};
  std::string url = rv.URL();
  std::shared_ptr<PipeNetwork> net = std::make_shared<PipeNetwork>();
  TestDir inbox;
  std::vector<engine::road::TransferOffer> offers;
  std::shared_ptr<RecordingAdmission> admission;
  bool refuse = false;
  Events sent_events, received_events;
  Transfers sender{net, clock, Hooks(&sent_events)};
  Transfers receiver{net, clock, Hooks(&received_events)};
};

// Follows two transfers on the fake clock: the first is cancelled at 0 s, the second runs out by
// 61 s, and at 301 s the first is forgotten while the second can still be read.
TEST_F(TransfersTest, StartedTransfersAreReadCancelledExpiredAndForgotten) {
  // The earlier of the two ends wins: with a code that lives 60,000 ms, expires_at_ms is now +
  // 60,000 and not now + 300,000.
  rv.lifetime_ms = 60'000;  // earlier than the 5 minutes
  auto started = sender.Start(kBg, {{"Parts", {Text("hello")}}});
  ASSERT_TRUE(started) << started.error().Text();
  const std::string id = (*started)["id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ((*started)["state"], "waiting");
  EXPECT_EQ((*started)["code"], "123-456");
  EXPECT_TRUE((*started)["link"].get<std::string>().starts_with(std::string(webtransfer::kLinkOrigin) + "/#c=nt"));
  EXPECT_EQ((*started)["expires_at_ms"], clock.NowMs() + 60'000);
  EXPECT_EQ((*started)["items"], 1);
  EXPECT_EQ((*started)["bytes"], 5);
  EXPECT_NE(rv.TicketOf("123-456").find(R"("kind":"kv-web-try")"), std::string::npos);

  // The link and the code come back from Start alone; a later Get leaves them out, so a caller has
  // to keep them from the first reply.
  auto got = sender.Get(id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->contains("link"));
  EXPECT_FALSE(got->contains("code"));

  auto second = sender.Start(kBg, {{"Parts", {Text("again")}}});
  ASSERT_TRUE(second);
  const std::string id2 = (*second)["id"];

  ASSERT_TRUE(sender.Cancel(id));
  // The state is polled, not read once after Cancel returns. The 30 s are real time; the fake
  // clock stands still meanwhile, so the second transfer can't expire here.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return StateOf(sender, id) == "cancelled"; }, std::chrono::seconds(30)));
  // The code's end is the serving deadline.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(base::testing::WaitUntil([&] { return StateOf(sender, id2) == "expired"; }, std::chrono::seconds(30)));
  // Both codes are used up at the service, though nobody received anything: ending a transfer by
  // cancelling or by expiry withdraws its code as well.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return rv.Consumed().size() == 2; }, std::chrono::seconds(30)));
  clock.Advance(std::chrono::seconds(240));  // 301 s after the cancel
  const Want none{"no such transfer", "not_found", 404};
  ExpectRefusal(sender.Get(id).error(), none, "forgotten");
  // Together the two checks bracket how long an ended transfer stays readable: still there 240 s
  // after its end, gone after 301 s.
  EXPECT_EQ(StateOf(sender, id2), "expired");  // ended 240 s ago
  ExpectRefusal(sender.Cancel("nope").error(), none, "unknown");
}

TEST_F(TransfersTest, StartRefusalsAndAMissingCodeService) {
  nlohmann::json many = nlohmann::json::array();
  // One more than the 50 items allowed. The texts are a few bytes each, so the item count is what
  // trips the limit and not the size.
  for (int i = 0; i < 51; ++i) many.push_back(Text(fmt::format("t{}", i)));
  ExpectRefusal(sender.Start(kBg, {{"Parts", many}}).error(),
                {"the content is over the transfer limit (20 MiB, 50 items)", "limit_exceeded", 413}, "51 items");
  // This one is built without hooks, on a network that can't listen. The refusal comes from Start
  // itself, not later through the transfer's state.
  Transfers offline(NewLeastTransferNetwork(), clock);
  ExpectRefusal(offline.Start(kBg, {{"Parts", {Text("hello")}}}).error(),
                {"cannot reach the relay network", "unavailable", 503}, "no network");

  url = "http://127.0.0.1:1";  // nothing answers there
  // A code service that can't be reached does not fail the transfer. The reply lacks a code but
  // still has the link, and with no code lifetime to shorten it the full 5 minutes (300,000 ms)
  // apply.
  auto started = sender.Start(kBg, {{"Parts", {Text("hello")}}});
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(started->contains("code"));
  EXPECT_FALSE((*started)["link"].get<std::string>().empty());
  EXPECT_EQ((*started)["expires_at_ms"], clock.NowMs() + 300'000);
}

// The same content is seen in three shapes: three items in the receiver's reply, two parts in the
// offer to the engine, and two parts in the delivered snapshot.
TEST_F(TransfersTest, ReceivingByCodeJoinsTextsAndDeliversOnce) {
  std::string png = "\x89PNG\r\n\x1a\n";
  auto started = sender.Start(kBg, {{"Parts", {Text("a"), Text("bc"), Part("image/png", png)}}});
  ASSERT_TRUE(started);
  // The code was issued as "123-456"; spaces in place of the dash and a trailing newline must
  // still find it. The bare digits are tried at the end of this test.
  auto got = receiver.Receive(kBg, " 123 456\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ((*got)["items"].size(), 3u);
  EXPECT_EQ((*got)["items"][0]["text"], "a");
  EXPECT_EQ((*got)["items"][1]["text"], "bc");
  EXPECT_EQ((*got)["items"][2]["kind"], "image");
  EXPECT_EQ((*got)["items"][2]["size"], png.size());
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_EQ(offers[0].parts.size(), 2u);
  EXPECT_EQ(offers[0].parts[0].mime, "text/plain");
  // The two texts become one part joined by a newline, "a\nbc": 1 + 1 + 2 = 4 bytes. The size
  // offered has to count the newline, as it is part of what is delivered.
  EXPECT_EQ(offers[0].parts[0].size, 4);
  EXPECT_EQ(offers[0].parts[1].mime, "image/png");
  ASSERT_TRUE(admission->delivered);
  ASSERT_EQ(admission->delivered->parts.size(), 2u);
  EXPECT_EQ(admission->delivered->parts[0].format, "text/plain");
  EXPECT_EQ(std::string(admission->delivered->parts[0].data.begin(), admission->delivered->parts[0].data.end()), "a\nbc");
  EXPECT_EQ(admission->delivered->parts[1].format, "image/png");
  EXPECT_EQ(received_events.Kinds(), std::vector<std::string>{"received"});

  const std::string id = (*started)["id"];
  EXPECT_TRUE(base::testing::WaitUntil([&] { return StateOf(sender, id) == "delivered"; }, std::chrono::seconds(30)));
  // The sender says so once its side has ended, which may come after the
  // state is read.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !sent_events.Kinds().empty(); }, std::chrono::seconds(30)));
  // Exactly one event on each side: the receiver says "received" and the sender "sent", without
  // repeats for the three items.
  EXPECT_EQ(sent_events.Kinds(), std::vector<std::string>{"sent"});
  EXPECT_EQ(rv.Consumed(), std::vector<std::string>{"123-456"});
  // Used up: the code is gone, and the listener with it.
  ExpectRefusal(receiver.Receive(kBg, "123456").error(),
                {"this code has expired or was already used; ask for a new one", "expired", 400}, "used code");
}

// Names come from the sender and can hold paths or repeat, yet each received file must land under
// a plain name of its own with its own content.
TEST_F(TransfersTest, ReceivedFilesGetSafeDistinctNames) {
  TestDir src;
  // Each source file holds its own name as content, so the bodies read back below show which file
  // ended up under which name.
  for (const auto* n : {"one", "two", "three", "four"}) WriteFile(src / n, n);
  auto f = [&](const std::string& name, const std::string& path) { return nlohmann::json{{"Name", name}, {"Path", path}}; };
  // The name given is separate from the path read. Both slash kinds are cut off, so the first
  // three all become x.txt; each clash adds another "dup-". The name ".." leaves nothing usable,
  // so the fourth file is called after its position, "file-4".
  auto started = sender.Start(kBg, {{"Files", {f("a/x.txt", src / "one"), f("b\\x.txt", src / "two"),
                                               f("x.txt", src / "three"), f("..", src / "four")}}});
  ASSERT_TRUE(started);
  auto got = receiver.Receive(kBg, "  " + (*started)["link"].get<std::string>() + "\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(admission->delivered);
  const auto& files = admission->delivered->files;
  ASSERT_EQ(files.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"x.txt", "one"}, {"dup-x.txt", "two"}, {"dup-dup-x.txt", "three"}, {"file-4", "four"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].name, want[i].first);
    std::ifstream in(files[i].path);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, want[i].second);
    struct stat st {};
    ASSERT_EQ(::stat(files[i].path.c_str(), &st), 0);
    // Readable and writable by the owner alone, whatever mode the source had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(TransfersTest, ReceiveRefusals) {
  auto started = sender.Start(kBg, {{"Parts", {Text("x")}}});
  ASSERT_TRUE(started);
  const std::string link = (*started)["link"];
  rendezvous::Ticket pairing{"peer_sessions", "builtin.nettrell", std::vector<uint8_t>(32, 3), {'a', 'd', 'd', 'r'},
                             std::vector<uint8_t>(16, 5)};
  // A code for a pairing ticket and one for some other text.
  auto pair_code = rendezvous::Client::NewWithURL(url)->Create(kBg, pairing);
  ASSERT_TRUE(pair_code);
  auto other_code = rendezvous::Client::NewWithURL(url)->CreateRaw(kBg, R"({"kind":"other"})");
  ASSERT_TRUE(other_code);
  // A token of the right form, so that in the two link cases the address is what decides the
  // result.
  const std::string token = webtransfer::RandomID(16);
  struct Case {
    std::string what, source;
    Want want;
  };
  // Each kind of wrong input has a reason of its own. The last two differ only in the dial: an
  // unknown address times out (504), while one containing "bad" is rejected as malformed (400).
  const std::vector<Case> cases = {
      {"unknown code", "999 999", {"this code has expired or was already used; ask for a new one", "expired", 400}},
      {"pairing code", pair_code->code, {"this code pairs a device; use `kivo device add`", "pairing_code", 400}},
      {"other code", other_code->code, {"that code is not a transfer code", "invalid", 400}},
      {"a word", "hello", {"expected a 6-digit code or a transfer link", "invalid", 400}},
      {"pairing ticket", "kivo-pair:abc", {"this is a pairing ticket; use `kivo device add`", "pairing_code", 400}},
      {"no such address", "#c=nt" + std::string(30, 'z') + "&k=" + token,
       {"the sender did not answer; check that it is still waiting", "timeout", 504}},
      {"not an address", "#c=ntbad" + std::string(30, 'z') + "&k=" + token,
       {"that link is not a valid transfer link", "invalid", 400}},
  };
  for (const auto& c : cases) {
    auto r = receiver.Receive(kBg, c.source);
    ASSERT_FALSE(r) << c.what;
    ExpectRefusal(r.error(), c.want, c.what);
  }
  // The engine refuses: the sender hears a rejection, the transfer fails.
  refuse = true;
  // The waiting transfer has not been touched by the cases above, so its link still reaches the
  // sender, and the refusal now comes from the admit hook.
  auto r = receiver.Receive(kBg, link);
  ASSERT_FALSE(r);
  ExpectRefusal(r.error(), {"the engine did not accept this transfer", "permission_denied", 403}, "refused");
  const std::string id = (*started)["id"];
  // The sender learns of the refusal over the stream, on its own threads, so its state is polled.
  // State and reason are taken from one Get, so they belong to the same moment.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        auto g = sender.Get(id);
        return g && (*g)["state"] == "failed" && (*g)["reason"] == "rejected";
      },
      std::chrono::seconds(30)))
      << (sender.Get(id) ? sender.Get(id)->dump() : std::string("gone"));
  // Only one receiver is ever served: the listener is gone with the transfer.
  refuse = false;
  ExpectRefusal(receiver.Receive(kBg, link).error(),
                {"the sender did not answer; check that it is still waiting", "timeout", 504}, "after the end");
}

}  // namespace
}  // namespace kivo::host
