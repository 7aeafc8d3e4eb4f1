// The relay between two built kivod when things go wrong on the way: B's
// event stream is cut and the relay stays away while a transfer waits in
// B's mailbox; a sealed transfer whose header names another transfer; a
// large send whose chunk uploads the relay holds up; and a direct send to
// B that stalled, followed by the next send to B.
//
// Transfers "from A" that A never sent are sealed here with A's own key,
// read from A's profile, and deposited with the delivery token A holds
// for B's mailbox, as A's relay send would.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/cmd/kivod/relay_process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clip/snapshot.h"
#include "internal/identity/identity.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "internal/wire/clip_header.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using relayclient::testrelay::Seen;
using testing::Call;
using testing::Kivod;
using testing::PairOverRelay;
using testing::PutIndex;
using testing::Reply;
using testing::RouteReady;
using testing::StepOf;
using testing::TargetFor;
using testing::WaitForFile;
using Clock = std::chrono::steady_clock;

// What a test needs of the two profiles once they are paired over the
// relay: A's identity (to seal as A), B's device id and mailbox, and the
// delivery token A holds for it.
struct Profiles {
  std::optional<identity::Identity> a;
  std::string a_id, b_id, mailbox_b, token_for_b;
};

void ReadProfiles(const std::string &dir_a, const std::string &dir_b,
                  const std::string &origin, Profiles &out) {
  auto db_a = store::Store::Open(dir_a + "/kivo.db");
  ASSERT_TRUE(db_a.has_value()) << db_a.error().Text();
  auto id_a = engine::OpenDeviceIdentity(dir_a, **db_a);
  ASSERT_TRUE(id_a.has_value()) << id_a.error().Text();
  auto db_b = store::Store::Open(dir_b + "/kivo.db");
  ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
  auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
  ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
  out.a_id = id_a->DeviceID();
  out.b_id = id_b->DeviceID();
  out.mailbox_b = *relaycrypto::DeriveMailboxID(origin, id_b->Public());
  auto route = (*db_a)->relay().RelayRoute(out.b_id);
  ASSERT_TRUE(route.has_value()) << route.error().Text();
  ASSERT_EQ(route->MailboxID, out.mailbox_b);
  out.token_for_b = route->DeliveryToken;
  out.a.emplace(std::move(*id_a));
}

// A text sealed by `sender` for the device whose public key is
// `recipient`, in one chunk, with the clip header naming `header_id`
// (empty: the transfer itself, as every honest sender does).
struct Sealed {
  relaycrypto::Envelope env;
  std::vector<std::vector<uint8_t>> chunks;
};

Sealed SealText(const identity::Identity &sender, const std::string &recipient_id,
                const std::vector<uint8_t> &recipient_pub, const std::string &origin,
                const std::string &text, const std::string &header_id = "") {
  Sealed s;
  const std::string tid = wire::NewID();
  clip::Snapshot snap;
  snap.parts.push_back(
      clip::Part{"text/plain", std::vector<uint8_t>(text.begin(), text.end()), {}, 0, {}});
  wire::Clip h;
  h.id = header_id.empty() ? tid : header_id;
  h.origin = sender.DeviceID();
  h.ts = runtime::SystemClock().NowMs();
  h.hash = snap.Hash();
  h.parts.push_back(wire::PartMeta{"fmt", "text/plain", static_cast<int64_t>(text.size()), 0});
  auto header = relaycrypto::EncodePlaintextHeader(h);
  EXPECT_TRUE(header.has_value());
  if (!header)
    return s;
  std::vector<uint8_t> plain = *header;
  plain.insert(plain.end(), text.begin(), text.end());
  std::vector<uint8_t> cek(32);
  for (size_t i = 0; i < cek.size(); ++i)
    cek[i] = static_cast<uint8_t>(tid[i % tid.size()] ^ i);
  auto cipher = relaycrypto::ChunkCipher::New(cek, tid, sender.DeviceID(), recipient_id, 1);
  EXPECT_TRUE(cipher.has_value());
  if (!cipher)
    return s;
  auto sealed = cipher->SealChunk(0, plain);
  EXPECT_TRUE(sealed.has_value());
  if (!sealed)
    return s;
  const int64_t now = runtime::SystemClock().NowMs();
  relaycrypto::EnvelopeSealInput in{.origin = origin,
                                    .transfer_id = tid,
                                    .recipient_public_key = recipient_pub,
                                    .created_ms = now,
                                    .expires_ms = now + 600'000,
                                    .chunk_size = static_cast<int64_t>(plain.size()),
                                    .total_chunks = 1,
                                    .content_key = cek};
  in.total_ciphertext_bytes = static_cast<int64_t>(sealed->ciphertext.size());
  in.chunk_hashes.push_back(sealed->hash);
  s.chunks.push_back(std::move(sealed->ciphertext));
  relaycrypto::IdentitySigner signer(sender);
  auto env = relaycrypto::SealEnvelope(&signer, in);
  EXPECT_TRUE(env.has_value());
  if (env)
    s.env = *env;
  return s;
}

// Creates `s` in `mailbox` with the delivery token `token` and uploads and
// commits its chunks, as the sender's relay send does.
void Deposit(const std::string &origin, const std::string &mailbox,
             const std::string &token, const Sealed &s) {
  relayclient::Config c;
  c.base_url = origin;
  auto client = relayclient::Client::New(c);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto ctx = runtime::Context::Background();
  auto created = (*client)->CreateTransfer(ctx, mailbox, token, nullptr, s.env);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    auto up = (*client)->UploadChunk(ctx, mailbox, token, s.env.transfer_id,
                                     static_cast<int64_t>(i), s.chunks[i], nullptr);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
  }
}

std::vector<uint8_t> PublicOf(const std::string &dir) {
  auto db = store::Store::Open(dir + "/kivo.db");
  EXPECT_TRUE(db.has_value());
  if (!db)
    return {};
  auto id = engine::OpenDeviceIdentity(dir, **db);
  EXPECT_TRUE(id.has_value());
  return id ? id->Public() : std::vector<uint8_t>{};
}

void AppendConfig(const std::string &dir, const std::string &text) {
  std::ofstream f(dir + "/config.toml", std::ios::app);
  f << "\n" << text;
}

// A service's history items, newest first (an empty array when unreadable).
nlohmann::json Items(const std::string &sock) {
  Reply page = Call(sock, "GET", "/v1/history");
  if (page.status != 200 || !page.body.is_object())
    return nlohmann::json::array();
  return page.body.value("items", nlohmann::json::array());
}

// The text of a history item's first part.
std::string ContentOf(const std::string &sock, const nlohmann::json &item) {
  Reply r = Call(sock, "GET",
                 "/v1/history/" + item.value("id", "") + "/content?part=0");
  const auto at = r.raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : r.raw.substr(at + 4);
}

// Every receive operation of the service, in its list's order.
std::vector<nlohmann::json> Receives(const std::string &sock) {
  std::vector<nlohmann::json> out;
  Reply ops = Call(sock, "GET", "/v1/operations");
  if (ops.status != 200 || !ops.body.is_array())
    return out;
  for (const auto &op : ops.body)
    if (op.value("kind", "") == "receive")
      out.push_back(op);
  return out;
}

// Requests the relay got for transfer `tid` of `mailbox` with `method` at
// the path below it `suffix` ("" for the transfer itself), signed by the
// mailbox's owner or not.
int TransferRequests(const relayclient::testrelay::Relay &relay,
                     const std::string &mailbox, const std::string &tid,
                     const std::string &method, const std::string &suffix,
                     bool owner) {
  const std::string path =
      "/v1/relay/mailboxes/" + mailbox + "/transfers/" + tid + suffix;
  int n = 0;
  for (const auto &r : relay.Requests())
    n += !r.storage && r.method == method &&
         r.target.substr(0, r.target.find('?')) == path &&
         r.HasHeader("X-Kivo-Sig") == owner;
  return n;
}

// The "receive.admitted" step of the receive trace of `sock` whose history
// item is `history_id`, or an empty object.
nlohmann::json AdmittedStep(const std::string &sock, const std::string &history_id) {
  Reply list = Call(sock, "GET", "/v1/audit/traces?kind=copy");
  if (list.status != 200 || !list.body.is_object())
    return nlohmann::json::object();
  for (const auto &t : list.body.value("traces", nlohmann::json::array())) {
    if (t.value("history_id", "") != history_id)
      continue;
    Reply d = Call(sock, "GET", "/v1/audit/traces/" + t.value("trace_id", ""));
    if (d.status == 200 && d.body.is_object())
      return StepOf(d.body, "receive.admitted");
  }
  return nlohmann::json::object();
}

// The attributes of the local log records of `event` in `profile` with
// "stage" `stage` (for the send log) or "relay_step" `step` (relay steps).
std::vector<nlohmann::ordered_json> LogRecords(const std::string &profile,
                                               const std::string &event,
                                               const std::string &key,
                                               const std::string &value) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto &j : testing::LocalLogLines(profile, event)) {
    if (!j.is_object())
      continue;
    const auto &attrs = j.contains("attrs") ? j["attrs"] : j;
    if (attrs.is_object() && attrs.value(key, "") == value)
      out.push_back(attrs);
  }
  return out;
}

// 1. B's event stream is cut and the relay then refuses B (stream and
// listings) for some 30 s: B retries the stream with a delay that doubles
// from 0.5 s. A transfer deposited meanwhile is found by the catch-up poll
// B makes once the relay is back, and received once, although the relay
// keeps listing it after B's first acknowledgement is lost. (The origin's
// unhealthy mark that three short streams set is not shown anywhere a
// process can read; only the fleet's choice of origin uses it.)
TEST(KivodRelayRecoveryProcessTest, ATransferDepositedWhileTheRelayIsAwayArrivesOnceAfterTheReconnect) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  Profiles p;
  ASSERT_NO_FATAL_FAILURE(ReadProfiles(dir_a, dir_b, relay.Origin(), p));
  // The relay steps of B's mailbox are debug records.
  AppendConfig(dir_b, "[logging]\nlevel = \"debug\"\n");

  // While `down`, every request B signs as the mailbox's owner (its event
  // stream, listings, downloads, acknowledgements) is refused; senders
  // still get through. Each stream handshake B tries is timed.
  struct Gate {
    std::mutex mu;
    std::vector<Clock::time_point> handshakes;
    std::atomic<bool> down{false}, refuse_ack{false};
  };
  auto gate = std::make_shared<Gate>();
  const std::string events_path = "/v1/relay/mailboxes/" + p.mailbox_b + "/events";
  relay.SetInject([gate, events_path](const Seen &s)
                      -> std::optional<relayclient::testrelay::Reply> {
    const std::string path = s.target.substr(0, s.target.find('?'));
    if (!s.storage && s.method == "GET" && path == events_path) {
      std::lock_guard l(gate->mu);
      gate->handshakes.push_back(Clock::now());
    }
    if (gate->down && s.HasHeader("X-Kivo-Sig"))
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    if (gate->refuse_ack && s.method == "POST" && path.ends_with("/ack"))
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    return std::nullopt;
  });
  auto handshakes_after = [&](Clock::time_point t) {
    std::vector<Clock::time_point> out;
    std::lock_guard l(gate->mu);
    for (auto h : gate->handshakes)
      if (h >= t)
        out.push_back(h);
    return out;
  };

  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay.OpenStreams() == 1; },
                                       std::chrono::seconds(60)))
      << b.Stderr();

  // The relay goes away: B's stream is cut, and B is refused from now on.
  gate->down = true;
  const auto cut = Clock::now();
  relay.CloseStreams(true);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return handshakes_after(cut).size() >= 1; },
                                       std::chrono::seconds(10)));
  // A's text reaches B's mailbox while B cannot see it.
  const std::string text = "deposited while the relay was away from b";
  const Sealed s = SealText(*p.a, p.b_id, PublicOf(dir_b), relay.Origin(), text);
  ASSERT_NO_FATAL_FAILURE(Deposit(relay.Origin(), p.mailbox_b, p.token_for_b, s));
  const std::string tid = s.env.transfer_id;
  // Five refused handshakes: 0.5 + 1 + 2 + 4 + 8 s of waiting.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return handshakes_after(cut).size() >= 5; },
                                       std::chrono::seconds(40)))
      << handshakes_after(cut).size();
  EXPECT_EQ(Items(sb).size(), 0u);
  EXPECT_EQ(relay.OpenStreams(), 0);
  // B's first acknowledgement will be lost.
  gate->refuse_ack = true;
  gate->down = false;
  const auto back = Clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay.OpenStreams() == 1; },
                                       std::chrono::seconds(40)))
      << b.Stderr();
  const auto tries = handshakes_after(cut);
  ASSERT_GE(tries.size(), 6u);
  // Each wait is at least the delay it had, doubling from 0.5 s: 0.5 s
  // before the first try, then 1, 2, 4, 8 and 16 s. (A wait is never
  // shorter; it may run late on a loaded machine, within a bound.)
  const std::vector<double> want = {0.5, 1, 2, 4, 8, 16};
  Clock::time_point prev = cut;
  for (size_t i = 0; i < want.size(); ++i) {
    const double gap = std::chrono::duration<double>(tries[i] - prev).count();
    EXPECT_GE(gap, want[i] * 0.95) << "wait " << i;
    EXPECT_LE(gap, want[i] + 4) << "wait " << i;
    prev = tries[i];
  }
  // The stream came back with the sixth try, not before the relay did.
  EXPECT_GE(tries[5], back);

  // The transfer arrives, by the poll that followed the reconnect.
  nlohmann::json items;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        items = Items(sb);
        return items.size() == 1;
      },
      std::chrono::seconds(30)))
      << items.dump() << b.Stderr();
  EXPECT_EQ(ContentOf(sb, items[0]), text);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return TransferRequests(relay, p.mailbox_b, tid, "POST", "/ack", true) >= 1; },
      std::chrono::seconds(10)));
  nlohmann::json admitted;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        admitted = AdmittedStep(sb, items[0].value("id", ""));
        return !admitted.empty();
      },
      std::chrono::seconds(30)))
      << b.Stderr();
  EXPECT_EQ(admitted.value("actor_id", ""), p.a_id) << admitted.dump();
  const nlohmann::json transfer = admitted["meta"]["receive_transfer"];
  EXPECT_EQ(transfer.value("route", ""), "relay") << admitted.dump();
  EXPECT_EQ(transfer.value("delivery_mode", ""), "catchup") << admitted.dump();
  bool found_on_reconnect = false;
  for (const auto &r : LogRecords(dir_b, "sync.relay_receive", "relay_step", "mailbox_poll"))
    found_on_reconnect |= r.value("result", "") == "succeeded" &&
                          r.value("relay_trigger", "") == "reconnect" &&
                          r.value("transfer_count", "") == "1";
  EXPECT_TRUE(found_on_reconnect) << b.Stderr();

  // The lost acknowledgement left the transfer listed. The next reconnect
  // lists it again: B takes it for the one it has, acknowledges it, and
  // commits nothing more.
  gate->refuse_ack = false;
  const int acks = TransferRequests(relay, p.mailbox_b, tid, "POST", "/ack", true);
  // A stream that lived past 10 s is no short failure: the reconnect
  // delay starts over at 0.5 s.
  std::this_thread::sleep_until(tries[5] + std::chrono::seconds(11));
  const auto again = Clock::now();
  relay.CloseStreams(true);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return !handshakes_after(again).empty() && relay.OpenStreams() == 1; },
      std::chrono::seconds(30)));
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return TransferRequests(relay, p.mailbox_b, tid, "POST", "/ack", true) > acks; },
      std::chrono::seconds(15)))
      << b.Stderr();
  EXPECT_EQ(Items(sb).size(), 1u);
  std::vector<nlohmann::json> receives = Receives(sb);
  ASSERT_EQ(receives.size(), 1u) << nlohmann::json(receives).dump();
  EXPECT_EQ(receives[0]["receive"].value("state", ""), "committed")
      << receives[0].dump();
  // One download of its one chunk: the second listing fetched nothing.
  EXPECT_EQ(TransferRequests(relay, p.mailbox_b, tid, "GET", "/chunks/0", true), 1);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
  relay.SetInject(nullptr);
}

// 2. A sealed transfer from A whose clip header names another transfer is
// refused by B after it downloaded it: the receive fails "malformed relay
// clip header", nothing is committed, and B deletes the transfer from its
// mailbox; A's next, honest transfer arrives.
TEST(KivodRelayRecoveryProcessTest, ATransferWhoseHeaderNamesAnotherTransferIsRefusedAndDeleted) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  Profiles p;
  ASSERT_NO_FATAL_FAILURE(ReadProfiles(dir_a, dir_b, relay.Origin(), p));
  const std::vector<uint8_t> b_pub = PublicOf(dir_b);
  // Transfers are announced on B's stream as they are stored.
  relayclient::testrelay::Options o;
  o.announce = true;
  relay.SetOptions(o);

  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return relay.OpenStreams() == 1; },
                                       std::chrono::seconds(60)))
      << b.Stderr();

  const Sealed forged = SealText(*p.a, p.b_id, b_pub, relay.Origin(),
                                 "a header for someone else's transfer", wire::NewID());
  ASSERT_NO_FATAL_FAILURE(Deposit(relay.Origin(), p.mailbox_b, p.token_for_b, forged));
  const std::string bad = forged.env.transfer_id;
  // B's receive of it ends failed, with the reason.
  std::vector<nlohmann::json> receives;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        receives = Receives(sb);
        return receives.size() == 1 && receives[0].value("phase", "") == "completed";
      },
      std::chrono::seconds(30)))
      << nlohmann::json(receives).dump() << b.Stderr();
  const nlohmann::json &op = receives[0];
  EXPECT_EQ(op["receive"].value("state", ""), "failed") << op.dump();
  EXPECT_EQ(op["receive"].value("peer_id", ""), p.a_id) << op.dump();
  EXPECT_EQ(op["error"].value("code", ""), "invalid_argument") << op.dump();
  EXPECT_EQ(op["error"].value("message", ""), "malformed relay clip header") << op.dump();
  // Downloaded once, deleted as the mailbox's owner, never acknowledged.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return TransferRequests(relay, p.mailbox_b, bad, "DELETE", "", true) == 1; },
      std::chrono::seconds(10)));
  EXPECT_EQ(TransferRequests(relay, p.mailbox_b, bad, "GET", "/chunks/0", true), 1);
  EXPECT_EQ(TransferRequests(relay, p.mailbox_b, bad, "POST", "/ack", true), 0);
  EXPECT_EQ(Items(sb).size(), 0u);

  // A's honest transfer after it is received as usual.
  const std::string text = "the honest one after it";
  const Sealed good = SealText(*p.a, p.b_id, b_pub, relay.Origin(), text);
  ASSERT_NO_FATAL_FAILURE(Deposit(relay.Origin(), p.mailbox_b, p.token_for_b, good));
  nlohmann::json items;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        items = Items(sb);
        return items.size() == 1;
      },
      std::chrono::seconds(30)))
      << items.dump() << b.Stderr();
  EXPECT_EQ(ContentOf(sb, items[0]), text);
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        return TransferRequests(relay, p.mailbox_b, good.env.transfer_id, "POST", "/ack", true) == 1;
      },
      std::chrono::seconds(10)));
  // The item's admission step is written after its acknowledgement may
  // already have gone: wait for it, as the catch-up case does.
  nlohmann::json admitted;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        admitted = AdmittedStep(sb, items[0].value("id", ""));
        return !admitted.empty();
      },
      std::chrono::seconds(30)))
      << b.Stderr();
  EXPECT_EQ(admitted.value("meta", nlohmann::json::object())
                .value("receive_transfer", nlohmann::json::object())
                .value("delivery_mode", ""),
            "live")
      << admitted.dump();
  // The refused one was not taken up again, and is the only failure.
  receives = Receives(sb);
  ASSERT_EQ(receives.size(), 2u) << nlohmann::json(receives).dump();
  int failed = 0;
  for (const auto &r : receives)
    failed += r.value("receive", nlohmann::json::object()).value("state", "") == "failed";
  EXPECT_EQ(failed, 1) << nlohmann::json(receives).dump();
  EXPECT_EQ(TransferRequests(relay, p.mailbox_b, bad, "GET", "/chunks/0", true), 1);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// Counts the storage uploads the relay holds at once: each is held for
// `hold` before it is answered, so uploads a sender runs side by side
// overlap at the relay.
struct UploadMeter {
  std::atomic<int> now{0}, most{0}, total{0};
  std::chrono::milliseconds hold{300};
  std::function<std::optional<relayclient::testrelay::Reply>(const Seen &)> Inject() {
    return [this](const Seen &s) -> std::optional<relayclient::testrelay::Reply> {
      if (PutIndex(s) < 0)
        return std::nullopt;
      const int n = ++now;
      ++total;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(hold);
      --now;
      return std::nullopt;
    };
  }
};

// 3. A 12 MiB text for an offline B goes to B's mailbox in 1 MiB chunks:
// the relay never sees more than 3 of A's chunk uploads at once (and does
// see 3), and B gets the whole text from it.
TEST(KivodRelayRecoveryProcessTest, ALargeRelaySendKeepsAtMostThreeChunkUploadsInFlight) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string b_id;
  ASSERT_NO_FATAL_FAILURE(testing::DeviceIDOf(dir_b, b_id));
  auto meter = std::make_shared<UploadMeter>();
  relay.SetInject([meter](const Seen &s) { return meter->Inject()(s); });

  const std::string text(12 << 20, 'c');
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); },
                                         std::chrono::seconds(60)))
        << a.Stderr();
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("three-1", text));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    nlohmann::json target;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          target = TargetFor(sa, b_id);
          return target.value("receipt_stage", "") == "relay_stored";
        },
        std::chrono::seconds(90)))
        << target.dump() << a.Stderr();
    EXPECT_EQ(target.value("transport_route", ""), "relay") << target.dump();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }
  // Every chunk of the transfer was uploaded (13: the header makes the
  // stream a little longer than 12 MiB), three at a time at most.
  std::set<int64_t> put;
  for (const auto &r : relay.Requests())
    if (PutIndex(r) >= 0)
      put.insert(PutIndex(r));
  EXPECT_EQ(put.size(), 13u);
  EXPECT_EQ(*put.rbegin(), 12);
  EXPECT_EQ(meter->most.load(), 3);
  EXPECT_EQ(meter->now.load(), 0);

  relay.SetInject(nullptr);
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  nlohmann::json items;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        items = Items(sb);
        return items.size() == 1;
      },
      std::chrono::seconds(60)))
      << items.dump() << b.Stderr();
  EXPECT_TRUE(ContentOf(sb, items[0]) == text);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// Whether A's binding of its one peer is connected.
bool Connected(const std::string &sock) {
  Reply st = Call(sock, "GET", "/v1/status");
  if (st.status != 200 || !st.body.is_object() || st.body["peers"].size() != 1)
    return false;
  for (const auto &bd : st.body["peers"][0].value("bindings", nlohmann::json::array()))
    if (bd.value("connection", "") == "connected")
      return true;
  return false;
}

// A's target for `peer` on one of its `count` history items: the
// `index`th from the oldest.
nlohmann::json TargetOfItem(const std::string &sock, const std::string &peer,
                            size_t count, size_t index) {
  nlohmann::json items = Items(sock);
  if (items.size() != count)
    return nlohmann::json::object();
  for (const auto &t : items[count - 1 - index].value("sync_targets", nlohmann::json::array()))
    if (t.value("peer_id", t.value("target_id", "")) == peer)
      return t;
  return nlohmann::json::object();
}

// "route reason" of A's send-log route records, in order.
std::vector<std::string> RouteSteps(const std::string &profile) {
  std::vector<std::string> out;
  for (const auto &r : LogRecords(profile, "sync.peer_send", "stage", "route"))
    out.push_back(r.value("route", "") + " " + r.value("reason", ""));
  return out;
}

// 4. A 16 MiB text to B, connected, stalls when B stops reading: what B
// has not confirmed continues over the relay. The text queued behind it
// does not try the stalled session: the send's session check finds B
// silent, and it goes to B's mailbox alone. Once B reads again, the next
// text goes direct first and B confirms it over the session; B has each
// text once.
TEST(KivodRelayRecoveryProcessTest, AfterADirectStallTheQueuedTextGoesByTheRelayAndTheNextGoesDirectAgain) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string b_id;
  ASSERT_NO_FATAL_FAILURE(testing::DeviceIDOf(dir_b, b_id));

  Kivod a(home_a, {}), b(home_b, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return RouteReady(sa) && RouteReady(sb) && Connected(sa); },
      std::chrono::seconds(60)))
      << a.Stderr() << b.Stderr();

  // A first text over the fresh session, so that it is past its start
  // when the large one is offered on it.
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("warm-1", "warm"));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return Items(sb).size() == 1; }, std::chrono::seconds(60)))
      << TargetOfItem(sa, b_id, 1, 0).dump() << a.Stderr() << b.Stderr();
  const size_t before = RouteSteps(dir_a).size();
  auto since = [&] {
    const std::vector<std::string> all = RouteSteps(dir_a);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                    all.end());
  };

  auto staged = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_b.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto &p = it->path();
      if (p.parent_path().filename() == "kivo-recv" &&
          p.filename().string().starts_with("relay-") && it->is_regular_file(ec))
        return static_cast<int64_t>(it->file_size(ec));
    }
    return int64_t{0};
  };
  const std::string first(16 << 20, 's'), second(512 << 10, 't'), third(512 << 10, 'u');
  sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("stall-1", first));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return staged() >= (3 << 20); },
                                       std::chrono::seconds(30)))
      << a.Stderr();
  // B stops reading; the second text waits behind the first on A.
  b.Signal(SIGSTOP);
  sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("stall-2", second));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  nlohmann::json t1, t2;
  const bool stored = base::testing::WaitUntil(
      [&] {
        t1 = TargetOfItem(sa, b_id, 3, 1);
        t2 = TargetOfItem(sa, b_id, 3, 2);
        return t1.value("receipt_stage", "") == "relay_stored" &&
               t2.value("receipt_stage", "") == "relay_stored";
      },
      std::chrono::seconds(60));
  b.Signal(SIGCONT);
  ASSERT_TRUE(stored) << t1.dump() << t2.dump() << Call(sa, "GET", "/v1/history").raw.substr(0, 2000)
                      << a.Stderr();
  EXPECT_EQ(t1.value("transport_route", ""), "hybrid") << t1.dump();
  EXPECT_EQ(t2.value("transport_route", ""), "relay") << t2.dump();
  // The first went direct and continued over the relay when its window
  // stalled; the second was sent to the relay alone, its session check
  // having found B silent. Silent B is found one of two ways, whichever
  // comes first: the check's probe goes unanswered, or the session has
  // already ended because its writes to B stayed blocked.
  const std::vector<std::string> two = since();
  ASSERT_EQ(two.size(), 3u) << nlohmann::json(two).dump();
  EXPECT_EQ(two[0], "p2p chunk_window") << nlohmann::json(two).dump();
  EXPECT_EQ(two[1], "hybrid progress_stall") << nlohmann::json(two).dump();
  EXPECT_THAT(two[2], ::testing::AnyOf("relay idle_probe_timeout", "relay session_lost"))
      << nlohmann::json(two).dump();

  // B reads again: its session is back, and A's next text goes direct.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Connected(sa); },
                                       std::chrono::seconds(60)))
      << a.Stderr() << b.Stderr();
  sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("stall-3", third));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  nlohmann::json t3;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        t3 = TargetOfItem(sa, b_id, 4, 3);
        return t3.value("receipt_stage", "") == "remote_received";
      },
      std::chrono::seconds(60)))
      << t3.dump() << a.Stderr();
  EXPECT_EQ(t3.value("transport_route", ""), "p2p") << t3.dump();
  const std::vector<std::string> three = since();
  ASSERT_GT(three.size(), two.size()) << nlohmann::json(three).dump();
  EXPECT_EQ(three[two.size()], "p2p chunk_window") << nlohmann::json(three).dump();

  // B has each text once.
  nlohmann::json items;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        items = Items(sb);
        return items.size() == 4;
      },
      std::chrono::seconds(90)))
      << items.dump() << b.Stderr();
  std::multiset<std::string> got;
  for (const auto &it : items)
    got.insert(ContentOf(sb, it));
  EXPECT_TRUE(got == (std::multiset<std::string>{"warm", first, second, third}));
  EXPECT_NEVER(Items(sb).size() != 4u, std::chrono::seconds(2));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
