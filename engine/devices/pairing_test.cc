#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/devices/devices.h"
#include "engine/state.h"
#include "engine/devices/pairing_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/identity/identity.h"

namespace kivo::engine::devices {
namespace {

using testing::Bg;
using testing::PairFixture;
using testing::PairSide;

TEST(Pairing, CodeIsCreatedReplacedShownAndCancelled) {
  PairFixture f;
  auto& a = f.Side(0);

  auto first = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->code.size(), 7u);
  EXPECT_EQ(first->code[3], '-');
  EXPECT_EQ(first->expires_at_ms, f.clock.NowMs() + 300'000);
  auto shown = a.e->GetPairingCode(Bg());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->shown);
  EXPECT_EQ(shown->code, first->code);
  EXPECT_TRUE(a.State().pairing_code.active);

  // A new code replaces the first, which the service is told to forget.
  auto second = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(second);
  EXPECT_NE(second->code, first->code);
  EXPECT_EQ(a.e->GetPairingCode(Bg())->code, second->code);
  a.dev->WaitRetries();
  EXPECT_EQ(f.rv.Consumed(), (std::vector<std::string>{first->code}));

  ASSERT_TRUE(a.e->CancelPairingCode(Bg()));
  EXPECT_FALSE(a.e->GetPairingCode(Bg())->shown);
  EXPECT_FALSE(a.State().pairing_code.active);
  a.dev->WaitRetries();
  EXPECT_EQ(f.rv.Consumed(), (std::vector<std::string>{first->code, second->code}));
  // Cancelling with nothing live succeeds.
  EXPECT_TRUE(a.e->CancelPairingCode(Bg()));

  // The code's timer ends it at its expiry.
  ASSERT_TRUE(a.e->CreatePairingCode(Bg()));
  EXPECT_TRUE(a.State().pairing_code.active);
  f.clock.Advance(std::chrono::seconds(301));
  EXPECT_FALSE(a.State().pairing_code.active);
  EXPECT_FALSE(a.e->GetPairingCode(Bg())->shown);
}

TEST(Pairing, AJoinByCodeLeavesBothDevicesPending) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  auto code = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(code);
  // Full-width digits and a U+2012 dash are the same code.
  std::string typed;
  for (char c : code->code) {
    if (c == '-') {
      typed += "\u2012";
    } else {
      typed += "\xef\xbc";
      typed += static_cast<char>(0x90 + (c - '0'));
    }
  }
  auto op_id = b.e->JoinByCode(Bg(), "", "join-1", typed);
  ASSERT_TRUE(op_id) << op_id.error().Text();
  auto op = b.Finished(*op_id);
  ASSERT_EQ(op.phase, "succeeded") << (op.error ? op.error->Text() : "");
  ASSERT_TRUE(op.pairing);
  EXPECT_EQ(op.pairing->peer_id, a.DeviceID());
  EXPECT_TRUE(op.pairing->awaiting_local_approval);
  EXPECT_TRUE(op.pairing->awaiting_remote_approval);

  // Nothing trusts anyone: both sides hold the other as pending, with the
  // same fingerprint.
  auto on_a = a.e->GetDevice(Bg(), b.DeviceID());
  auto on_b = b.e->GetDevice(Bg(), a.DeviceID());
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->trust, "pending");
  EXPECT_EQ(on_b->trust, "pending");
  ASSERT_TRUE(on_a->bindings);
  ASSERT_EQ(on_a->bindings->size(), 1u);
  EXPECT_EQ((*on_a->bindings)[0].state, "pending");
  EXPECT_TRUE((*on_a->bindings)[0].ticket);
  EXPECT_EQ(on_a->fingerprint, on_b->fingerprint);
  EXPECT_EQ(op.pairing->fingerprint, on_b->fingerprint);

  // The ticket is used up: the code is gone on the inviting device and at
  // the service.
  EXPECT_FALSE(a.e->GetPairingCode(Bg())->shown);
  EXPECT_FALSE(a.State().pairing_code.active);
  // The service forgets the code on a retrying background call; until it has,
  // a second join reaches the inviting device, which refuses the spent secret.
  a.dev->WaitRetries();
  EXPECT_EQ(f.rv.Consumed(), (std::vector<std::string>{code->code}));
  auto again = b.e->JoinByCode(Bg(), "", "join-2", code->code);
  ASSERT_TRUE(again);
  auto op2 = b.Finished(*again);
  EXPECT_EQ(op2.phase, "failed");
  ASSERT_TRUE(op2.error);
  EXPECT_EQ(op2.error->code(), "expired");
}

// The inviting device keeps how the joiner held the ticket, so a listing
// can tell a typed code from a handed-over ticket.
TEST(Pairing, TheInvitingDeviceListsEachJoinWithItsMethod) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(PairSide& inviter, PairSide& joiner)> join;
    PairMethod want;
    const char* want_json;
  };
  const Case cases[] = {
      {"code",
       [](PairSide& a, PairSide& b) -> Result<std::string> {
         auto code = a.e->CreatePairingCode(Bg());
         if (!code) return Fail(code.error());
         return b.e->JoinByCode(Bg(), "", "join", code->code);
       },
       PairMethod::code, "code"},
      {"exported ticket",
       [](PairSide& a, PairSide& b) -> Result<std::string> {
         auto t = a.e->ExportPairingTicket(Bg());
         if (!t) return Fail(t.error());
         return b.e->JoinByTicket(Bg(), "", "join", t->ticket);
       },
       PairMethod::ticket, "ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairFixture f;
    auto& a = f.Side(0);
    auto& b = f.Side(1);
    auto op_id = c.join(a, b);
    ASSERT_TRUE(op_id) << op_id.error().Text();
    auto op = b.Finished(*op_id);
    ASSERT_EQ(op.phase, "succeeded") << (op.error ? op.error->Text() : "");
    auto listed = a.e->ListDevices(Bg());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_TRUE((*listed)[0].bindings);
    ASSERT_EQ((*listed)[0].bindings->size(), 1u);
    const DeviceBinding& bind = (*listed)[0].bindings->front();
    EXPECT_TRUE(bind.ticket);
    EXPECT_EQ(bind.pair_method, c.want);
    EXPECT_EQ(DeviceBindingToJson(bind).value("pair_method", ""), c.want_json);
    // The joiner dialled out and proved nothing to itself.
    auto on_b = b.e->GetDevice(Bg(), a.DeviceID());
    ASSERT_TRUE(on_b && on_b->bindings);
    EXPECT_EQ(on_b->bindings->front().pair_method, PairMethod::none);
    EXPECT_FALSE(DeviceBindingToJson(on_b->bindings->front()).contains("pair_method"));
  }
}

TEST(Pairing, AnExportForAnotherBackendEndsTheLiveCode) {
  PairFixture f;
  auto& a = f.Side(0, {"builtin.nettrell", "other.peer"});
  auto code = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(code);
  // For the same backend the export is the code's own ticket.
  auto same = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->expires_at_ms, code->expires_at_ms);
  EXPECT_EQ(f.rv.TicketOf(code->code), rendezvous::ParseText(same->ticket)->Encode());
  auto other = a.e->ExportPairingTicketVia(Bg(), "other.peer");
  ASSERT_TRUE(other);
  EXPECT_NE(other->ticket, same->ticket);
  EXPECT_EQ(other->expires_at_ms, f.clock.NowMs() + 300'000);
  // The code can no longer complete a pairing, and the state says so.
  EXPECT_FALSE(a.e->GetPairingCode(Bg())->shown);
  EXPECT_FALSE(a.State().pairing_code.active);
  a.dev->WaitRetries();
  EXPECT_EQ(f.rv.Consumed(), (std::vector<std::string>{code->code}));

  // Exporting again within 300 s gives the same text; after, a new secret.
  EXPECT_EQ(a.e->ExportPairingTicketVia(Bg(), "other.peer")->ticket, other->ticket);
  f.clock.Advance(std::chrono::seconds(300));
  auto later = a.e->ExportPairingTicketVia(Bg(), "other.peer");
  ASSERT_TRUE(later);
  EXPECT_NE(later->ticket, other->ticket);
}

TEST(Pairing, ATicketAdmitsOneDeviceBeforeItsExpiry) {
  PairFixture f;
  auto& a = f.Side(0);
  auto t = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(t);
  auto ticket = rendezvous::ParseText(t->ticket);
  ASSERT_TRUE(ticket);
  identity::Digest32 transcript{};
  transcript.fill(9);
  const auto proof = identity::PairProof(ticket->token, transcript);
  auto wrong = identity::PairProof(std::vector<uint8_t>(16, 1), transcript);
  EXPECT_EQ(a.dev->PairUsedBy("builtin.nettrell", wrong, transcript), PairMethod::none);
  EXPECT_EQ(a.dev->PairUsedBy("other.peer", proof, transcript), PairMethod::none);
  EXPECT_EQ(a.dev->PairUsedBy("builtin.nettrell", proof, transcript), PairMethod::ticket);
  EXPECT_EQ(a.dev->PairUsedBy("builtin.nettrell", proof, transcript), PairMethod::none);

  auto late = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(late);
  auto late_ticket = rendezvous::ParseText(late->ticket);
  f.clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(a.dev->PairUsedBy("builtin.nettrell", identity::PairProof(late_ticket->token, transcript), transcript),
            PairMethod::none);
}

TEST(Pairing, JoinFailuresEndTheOperationWithTheirErrors) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  auto own = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(own);
  auto store_ticket = *rendezvous::ParseText(own->ticket);
  store_ticket.transport = "object_store";
  auto b_ticket = b.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(b_ticket);
  auto other_backend = *rendezvous::ParseText(b_ticket->ticket);
  other_backend.backend = "someone.else";
  struct Case {
    const char* what;
    std::string ticket;
    std::string code, message;
  } cases[] = {
      {"own ticket", own->ticket, "invalid_argument", "that is this device itself"},
      {"object store", store_ticket.Text(), "unsupported", "no installed sync backend can use this ticket"},
      {"unknown backend", other_backend.Text(), "unsupported", "no installed sync backend can use this ticket"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = a.e->JoinByTicket(Bg(), "", "t-" + std::to_string(n++), c.ticket);
    ASSERT_TRUE(id) << id.error().Text();
    auto op = a.Finished(*id);
    EXPECT_EQ(op.phase, "failed");
    ASSERT_TRUE(op.error);
    EXPECT_EQ(op.error->code(), c.code);
    EXPECT_EQ(op.error->message(), c.message);
  }

  // A peer answering as another device, and one not in the roster after
  // the dial.
  b.peers->answer_as = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto id = b.e->JoinByTicket(Bg(), "", "x-1", a.e->ExportPairingTicket(Bg())->ticket);
  ASSERT_TRUE(id);
  auto op = b.Finished(*id);
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->code(), "identity_mismatch");
  EXPECT_EQ(op.error->message(), "the other device is not the one the ticket names");
  auto& c = f.Side(2);  // has never met `a`
  c.peers->skip_record = true;
  id = c.e->JoinByTicket(Bg(), "", "x-2", a.e->ExportPairingTicket(Bg())->ticket);
  ASSERT_TRUE(id);
  op = c.Finished(*id);
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->code(), "identity_mismatch");
}

TEST(Pairing, WithoutThePeerSessionHalfAJoinFailsUnavailable) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  b.peers->least_attempts = true;  // the peer slot's own least form
  auto code = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(code);
  auto id = b.e->JoinByCode(Bg(), "", "j", code->code);
  ASSERT_TRUE(id);
  auto op = b.Finished(*id);
  EXPECT_EQ(op.phase, "failed");
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->code(), "unavailable");
  EXPECT_EQ(op.error->message(), "pairing over a peer session is not installed");
  // The code stays live: nothing proved it.
  EXPECT_TRUE(a.e->GetPairingCode(Bg())->shown);
}

TEST(Pairing, RepeatedRequestsAndOperationReads) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  b.peers->least_attempts = true;
  auto code = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(code);
  auto first = b.e->JoinByCode(Bg(), "", "same", code->code);
  ASSERT_TRUE(first);
  std::string spaced = code->code.substr(0, 3) + " " + code->code.substr(4);
  auto repeat = b.e->JoinByCode(Bg(), "", "same", spaced);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *first);
  auto other = b.e->JoinByCode(Bg(), "", "same", "999999");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "conflict");
  EXPECT_FALSE(b.e->JoinByCode(Bg(), "", "r", "12345"));

  auto op = b.Finished(*first);
  EXPECT_EQ(op.kind, "pairing");
  EXPECT_EQ(op.request_id, "same");
  auto listed = b.e->ListOperations(Bg());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *first);

  // After the engine stopped the same request still answers its operation.
  ASSERT_TRUE(b.e->Stop(Bg()));
  auto after = b.e->JoinByCode(Bg(), "", "same", code->code);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, *first);
  auto fresh = b.e->JoinByCode(Bg(), "", "new", code->code);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code(), "invalid_state");

  auto gone = b.e->GetOperation(Bg(), b.e->instance_id() + "-nothing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "not_found");
  auto earlier = b.e->GetOperation(Bg(), "someotherinstance-1");
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().code(), "resource_expired");
}

TEST(Pairing, NoLogLineOrErrorCarriesTheCodeOrTheTicket) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  auto code = a.e->CreatePairingCode(Bg());
  ASSERT_TRUE(code);
  auto ticket = a.e->ExportPairingTicket(Bg());
  ASSERT_TRUE(ticket);
  auto op = b.Finished(*b.e->JoinByCode(Bg(), "", "j1", code->code));
  EXPECT_EQ(op.phase, "succeeded");
  // A used code, a failing service and a dead ticket all fail somewhere.
  auto used = b.Finished(*b.e->JoinByCode(Bg(), "", "j2", code->code));
  f.rv.Set({500, {}, "{}"});
  auto failed_create = a.e->CreatePairingCode(Bg());
  ASSERT_FALSE(failed_create);
  auto dead = b.Finished(*b.e->JoinByTicket(Bg(), "", "j3", ticket->ticket));
  ASSERT_TRUE(b.e->Stop(Bg()));
  ASSERT_TRUE(a.e->Stop(Bg()));

  const std::string digits = code->code.substr(0, 3) + code->code.substr(4);
  auto parsed = rendezvous::ParseText(ticket->ticket);
  ASSERT_TRUE(parsed);
  const std::string body = ticket->ticket.substr(rendezvous::kTicketPrefix.size());
  std::vector<std::string> texts = f.Lines();
  ASSERT_FALSE(texts.empty());
  for (const auto& o : {used, dead})
    if (o.error) texts.push_back(o.error->Text());
  texts.push_back(failed_create.error().Text());
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find(code->code), std::string::npos);
    EXPECT_EQ(t.find(digits), std::string::npos);
    EXPECT_EQ(t.find(body.substr(0, 16)), std::string::npos);
    EXPECT_EQ(t.find(body.substr(body.size() - 16)), std::string::npos);
  }
}


// A trusted device introduces `who` to `side` at `address`; the
// introducer's id.
std::string IntroduceTo(testing::PairSide& side, int introducer, const testing::PairSide& who,
                        const std::string& address, std::string_view backend = "builtin.nettrell") {
  std::vector<uint8_t> seed(32, static_cast<uint8_t>(introducer));
  auto key = identity::Identity::FromSeed(seed);
  EXPECT_TRUE(key);
  auto r = side.dev->RecordPeer(backend, key->Public(), "phone", "", {}, PairMethod::none);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  if (r->device.trust != "trusted") {
    ApproveDeviceRequest a{r->device.id, r->device.revision, r->device.fingerprint, {}};
    for (const auto& b : *r->device.bindings) a.bindings.push_back({b.id, b.revision});
    EXPECT_TRUE(side.e->ApproveDevice(Bg(), a));
  }
  EXPECT_TRUE(side.dev->Introduce(r->device.id, backend,
                                  {{who.DeviceID(), "laptop", std::vector<uint8_t>(address.begin(), address.end())}}));
  return r->device.id;
}

std::optional<Candidate> CandidateOf(testing::PairSide& side, const std::string& id) {
  auto l = side.e->ListCandidates(Bg());
  EXPECT_TRUE(l);
  if (l)
    for (const auto& c : *l)
      if (c.device_id == id) return c;
  return std::nullopt;
}

// Pairing with an introduced device: the request is recorded (and the
// device no longer hidden) before a pairing dial to the introduced
// address; a dial that pairs leaves both devices pending and closes the
// request; the same request id answers with the same operation.
TEST(Pairing, PairingAnIntroducedDeviceDialsItAndRecordsTheRequest) {
  PairFixture f;
  auto& a = f.Side(0);
  auto& b = f.Side(1);
  IntroduceTo(a, 50, b, b.Address());
  ASSERT_TRUE(a.e->IgnoreCandidate(Bg(), b.DeviceID(), true));

  auto op_id = a.e->PairCandidate(Bg(), "cand-1", b.DeviceID(), "builtin.nettrell");
  ASSERT_TRUE(op_id) << op_id.error().Text();
  auto op = a.Finished(*op_id);
  ASSERT_EQ(op.phase, "succeeded") << (op.error ? op.error->Text() : "");
  EXPECT_EQ(op.kind, "pairing");
  ASSERT_TRUE(op.pairing);
  EXPECT_EQ(op.pairing->peer_id, b.DeviceID());
  EXPECT_TRUE(op.pairing->awaiting_local_approval);
  auto on_a = a.e->GetDevice(Bg(), b.DeviceID());
  auto on_b = b.e->GetDevice(Bg(), a.DeviceID());
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->trust, "pending");
  EXPECT_EQ(on_b->trust, "pending");
  // The request was closed by the dial, and the device is in the roster
  // now, so it is a candidate no more.
  auto reqs = a.e->db().devices().CandidateRequests(f.clock.NowMs(), kCandidateRequestTTLMs);
  ASSERT_TRUE(reqs);
  EXPECT_TRUE(reqs->empty());
  EXPECT_FALSE(CandidateOf(a, b.DeviceID()));
  auto again = a.e->PairCandidate(Bg(), "cand-1", b.DeviceID(), "builtin.nettrell");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *op_id);
}

// A dial that cannot reach the candidate fails the operation but leaves the
// request open and listed; the periodic retry then dials it over the
// backend's pairing view and pairs. A backend without a pairing view
// records nothing.
TEST(Pairing, AFailedCandidateDialLeavesTheRequestForTheRetries) {
  PairFixture f;
  auto& a = f.Side(0, {"builtin.nettrell"});
  auto& b = f.Side(1);
  IntroduceTo(a, 50, b, "addr-nowhere");

  auto op_id = a.e->PairCandidate(Bg(), "cand-1", b.DeviceID(), "builtin.nettrell");
  ASSERT_TRUE(op_id) << op_id.error().Text();
  auto op = a.Finished(*op_id);
  ASSERT_EQ(op.phase, "failed");
  ASSERT_TRUE(op.error);
  EXPECT_EQ(op.error->code(), kUnavailable);
  auto c = CandidateOf(a, b.DeviceID());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->requested);
  EXPECT_EQ(c->requested_until_ms, c->last_seen_ms + kCandidateRequestTTLMs);
  EXPECT_FALSE(a.e->GetDevice(Bg(), b.DeviceID()));

  // The same device seen over a backend that cannot pair devices.
  IntroduceTo(a, 51, b, b.Address(), "other.backend");
  auto unsupported = a.e->PairCandidate(Bg(), "cand-2", b.DeviceID(), "other.backend");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code(), kUnsupported);
  EXPECT_EQ(unsupported.error().message(), "that sync backend cannot pair devices");
  auto reqs = a.e->db().devices().CandidateRequests(f.clock.NowMs(), kCandidateRequestTTLMs);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ(reqs->at(0).InstanceID, "builtin.nettrell");

  // The introducer vouches again with the right address; the next due
  // retry pairs.
  IntroduceTo(a, 50, b, b.Address());
  a.dev->RetryCandidates(Bg());
  a.dev->WaitRetries();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return a.e->GetDevice(Bg(), b.DeviceID()).has_value(); },
                                       std::chrono::seconds(30)));
  EXPECT_EQ(a.e->GetDevice(Bg(), b.DeviceID())->trust, "pending");
  EXPECT_TRUE(b.e->GetDevice(Bg(), a.DeviceID()));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto open = a.e->db().devices().CandidateRequests(f.clock.NowMs(), kCandidateRequestTTLMs);
        return open && open->empty();
      },
      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kivo::engine::devices
