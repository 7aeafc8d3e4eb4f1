#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/relay/coordinator.h"
#include "engine/relay/relay_testutil_test.h"
#include "engine/peer/receive.h"
#include "engine/road/content.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::relay {
namespace {

using testing::SealOptions;
using testing::SealText;

class ReceiveTest : public testing::RelayRig {
 protected:
  // The relay-* staging files in the inbox.
  int StagingFiles() {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "inbox" / "kivo-recv", ec)) {
      if (e.path().filename().string().starts_with("relay-")) ++n;
    }
    return n;
  }
  std::string ReceivedText() {
    base::MutexLock l(host_->road.mu);
    if (!host_->road.last) return "";
    base::MutexLock a(host_->road.last->mu);
    const auto& parts = host_->road.last->snap.parts;
    return parts.empty() ? "" : std::string(parts[0].Bytes().begin(), parts[0].Bytes().end());
  }
  void Announce(const std::string& id, const testing::Sealed& s, const std::string& bitmap) {
    nlohmann::json data = {{"transfer_id", s.env.transfer_id}, {"envelope", s.env.ToJson()},
                           {"available_bitmap", bitmap}};
    relay_.PublishEvent(mailbox_, id,
                        nlohmann::json{{"id", id}, {"event", "transfer_announced"}, {"data", data}}.dump());
  }
  // A transfer of several chunks with only its first uploaded, announced,
  // and its assembly running with a staging file.
  testing::Sealed StartPartial(const std::string& token, char fill) {
    auto x = SealText(sender_, self_, relay_.Origin(),
                      {.text = std::string(5 << 19, fill), .chunk_size = relaycrypto::kChunkSize});
    auto bits = relaycrypto::NewBitmap(static_cast<int64_t>(x.chunks.size()));
    relaycrypto::SetBit(bits, 0);
    Upload(x, token, {0});
    Announce("e1", x, relaycrypto::EncodeBitmap(bits));
    EXPECT_TRUE(Eventually([&] { return coord_->running_assemblies() == 1 && StagingFiles() == 1; }));
    // The assembly is kept before its receive operation starts: a discard
    // needs the operation.
    EXPECT_TRUE(Eventually([&] {
      base::MutexLock l(host_->road.mu);
      return host_->road.ops.size() == 1;
    }));
    return x;
  }
  void ChunkReady(const std::string& id, const testing::Sealed& s, int64_t index) {
    nlohmann::json data = {{"transfer_id", s.env.transfer_id}, {"chunk_index", index}};
    relay_.PublishEvent(mailbox_, id, nlohmann::json{{"id", id}, {"event", "chunk_ready"}, {"data", data}}.dump());
  }
};

TEST_F(ReceiveTest, AClipSealedWhileOfflineArrivesOnStartWithOneAck) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  coord_->Stop();  // B goes offline; A seals the text into its mailbox
  auto s = SealText(sender_, self_, relay_.Origin(), {.text = "text while you were away"});
  Upload(s, token);

  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return OpStates() == std::vector<std::string>{"committed"}; }));
  EXPECT_EQ(ReceivedText(), "text while you were away");
  {
    base::MutexLock l(host_->road.mu);
    const auto& rq = host_->road.requests.at(0);
    EXPECT_EQ(rq.source, sender_.DeviceID());
    EXPECT_EQ(rq.transfer, s.env.transfer_id);
    EXPECT_EQ(rq.view, s.hash);
    EXPECT_EQ(rq.backend, "peer-1");
    EXPECT_EQ(rq.route, 2u);
    EXPECT_EQ(rq.delivery_mode, "catchup");
    ASSERT_TRUE(rq.audit_transfer.has_value());
    EXPECT_EQ(rq.audit_transfer->Route, "relay");
    ASSERT_TRUE(rq.relay != nullptr);
    EXPECT_EQ(rq.relay->signature, s.env.sig);
  }
  ASSERT_TRUE(Eventually([&] { return Requests("POST", "/ack") == 1; }));
  EXPECT_EQ(coord_->OutcomeOf(sender_.DeviceID(), s.env.transfer_id), AssemblyResult::kCommitted);
  EXPECT_EQ(coord_->running_assemblies(), 0u);
  EXPECT_EQ(StagingFiles(), 0);
}

// A text larger than a receive may hold in memory reaches the delivery in a
// file of its clip directory, byte for byte, never as a buffer; a header
// that announces more than the sealed body holds, or less (the rest of the
// body then unread and the hash not the sender's), delivers nothing and
// leaves nothing staged.
TEST_F(ReceiveTest, ATextPastWhatAReceiveHoldsIsDeliveredInAFileAndAWrongSizeDeliversNothing) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  coord_->Stop();
  std::string text(static_cast<size_t>(peer::kReceiveMemoryPerReceive) + 1, 'x');
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + (i / 4093) % 26);
  const auto n = static_cast<int64_t>(text.size());
  struct Case {
    const char* name;
    int64_t announced;
    const char* state;
  } cases[] = {{"its size", n, "committed"}, {"one byte more", n + 1, "failed"}, {"one byte less", n - 1, "failed"}};
  auto clip_dirs = [&] {
    int k = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "inbox" / "kivo-recv", ec)) {
      if (e.path().filename().string().starts_with("clip-")) ++k;
    }
    return k;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t ended = OpStates().size();
    coord_->Stop();  // each sealed while B is offline, found on its start
    Upload(SealText(sender_, self_, relay_.Origin(),
                    {.text = text, .chunk_size = relaycrypto::kChunkSize, .announced = c.announced}),
           token);
    coord_->Reconcile();
    ASSERT_TRUE(Eventually([&] {
      const auto states = OpStates();
      return states.size() == ended + 1 &&
             std::ranges::none_of(states, [](const std::string& s) { return s == "receiving"; });
    }));
    // The first case committed; each later one failed.
    const auto states = OpStates();
    EXPECT_EQ(std::ranges::count(states, std::string("committed")), 1);
    EXPECT_EQ(std::ranges::count(states, std::string("failed")), &c - cases);
    base::MutexLock l(host_->road.mu);
    ASSERT_TRUE(host_->road.last != nullptr);
    base::MutexLock a(host_->road.last->mu);
    if (std::string(c.state) != "committed") {
      EXPECT_EQ(host_->road.last->fails.size(), 1u);
      EXPECT_TRUE(host_->road.last->snap.parts.empty());
      EXPECT_EQ(clip_dirs(), 1);  // the committed case's, which the fake delivery keeps
      continue;
    }
    const auto& parts = host_->road.last->snap.parts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].format, "text/plain");
    EXPECT_TRUE(parts[0].Bytes().empty());
    ASSERT_FALSE(parts[0].path.empty());
    EXPECT_EQ(parts[0].size, n);
    EXPECT_EQ(parts[0].sha256, cryptoutil::Sha256Hex(text));
    std::ifstream f(parts[0].path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == text);
    EXPECT_EQ(clip_dirs(), 1);
  }
}

// A relayed receive starts on its sealed envelope, of unknown kind; once
// its content is read the operation tells what it carried, so a folder
// shows as a folder in the transfer centre (here a bare folder manifest,
// which this receiver then refuses: told all the same).
TEST_F(ReceiveTest, ARelayedReceiveTellsWhatItCarriedOnceItIsRead) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  coord_->Stop();
  const std::string manifest(road::kMimeDirectoryManifest);
  for (const std::string& mime : {std::string("text/plain"), std::string("image/png"), manifest}) {
    Upload(SealText(sender_, self_, relay_.Origin(), {.text = "{}", .mime = mime}), token);
  }
  coord_->Reconcile();
  const bool ended = Eventually([&] {
    const auto states = OpStates();
    return states.size() == 3 && std::ranges::none_of(states, [](const std::string& s) { return s == "receiving"; });
  });
  ASSERT_TRUE(ended) << OpStates().size();
  std::multiset<std::string> kinds;
  {
    base::MutexLock l(host_->road.mu);
    for (const auto& [id, op] : host_->road.ops) {
      kinds.insert(op.init.content_kind);
      EXPECT_EQ(op.init.file_count, 0) << op.init.content_kind;
    }
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"directory", "image", "text"}));
}

TEST_F(ReceiveTest, ACommittedTransferListedAgainIsADuplicateAckedOncePerDeferral) {
  // The ack does not reach the relay, so the transfer stays listed.
  relay_.SetInject([](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.method == "POST" && s.target.ends_with("/ack")) return relayclient::testrelay::Reply{503, {}, "", false, false};
    return std::nullopt;
  });
  coord_->Reconcile();
  const std::string token = TokenForSender();
  auto* log = host_->relay_log.get();
  // The start-up poll and the one after the stream became ready are over.
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1 && log->Count("mailbox_poll", "succeeded") >= 2; }));
  auto s = SealText(sender_, self_, relay_.Origin());
  Upload(s, token);
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] { return Requests("POST", "/ack") == 1; }));
  const int dups = log->Count("assembly_admit", "duplicate");
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] { return log->Count("assembly_admit", "duplicate") > dups; }));
  EXPECT_EQ(Requests("POST", "/ack"), 1) << "not acknowledged again within 2.5 s";
  clock_.Advance(std::chrono::seconds(3));
  const int later = log->Count("assembly_admit", "duplicate");
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] { return log->Count("assembly_admit", "duplicate") > later; }));
  EXPECT_TRUE(Eventually([&] { return Requests("POST", "/ack") == 2; }));
  EXPECT_EQ(Admissions(), 1u) << "committed once";
}

// The sender of a hedged text waits for its window unless told: the relay
// copy's commit tells it "committed" under the hedge's view, through the
// backend the copy arrived by; an ordinary relay clip tells nothing.
TEST_F(ReceiveTest, ACommittedHedgedCopyTellsTheSenderItsHedgeIsSettled) {
  struct Case {
    const char* name;
    bool hedged;
  };
  const Case cases[] = {{"a hedged text", true}, {"an ordinary text", false}};
  coord_->Reconcile();
  const std::string token = TokenForSender();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock l(host_->mu);
      host_->notices.clear();
    }
    auto s = SealText(sender_, self_, relay_.Origin(), {.text = std::string("short ") + c.name, .hedged = c.hedged});
    Upload(s, token);
    coord_->Refresh();
    ASSERT_TRUE(Eventually([&] { return coord_->OutcomeOf(sender_.DeviceID(), s.env.transfer_id) ==
                                        AssemblyResult::kCommitted; }));
    std::string view;
    {
      base::MutexLock l(host_->road.mu);
      for (const auto& rq : host_->road.requests) {
        if (rq.transfer == s.env.transfer_id) view = rq.hedge_view;
      }
    }
    EXPECT_EQ(view.empty(), !c.hedged);
    base::MutexLock l(host_->mu);
    if (c.hedged) {
      EXPECT_EQ(host_->notices, std::vector<std::string>{"peer-1 " + sender_.DeviceID() + " " + s.env.transfer_id +
                                                         " " + view + " committed"});
    } else {
      EXPECT_TRUE(host_->notices.empty());
    }
  }
}

TEST_F(ReceiveTest, ContentThatIsNotAcceptableIsDeletedFromTheRelay) {
  struct Case {
    const char* name;
    SealOptions o;
    std::string code;
  };
  const Case cases[] = {
      {"a header naming another transfer", {.header_id = "0123456789abcdef0123456789abcdef"}, "invalid_argument"},
      {"a hash that is not the content's", {.hash = std::string(64, 'a')}, "invalid_state"},
      {"a hedged text over 4096 bytes", {.text = std::string(4097, 'h'), .hedged = true}, "invalid_argument"},
  };
  coord_->Reconcile();
  const std::string token = TokenForSender();
  int deletes = 0;
  for (const auto& c : cases) {
    auto s = SealText(sender_, self_, relay_.Origin(), c.o);
    Upload(s, token);
    coord_->Refresh();
    ++deletes;
    ASSERT_TRUE(Eventually([&] { return Requests("DELETE", "/transfers/" + s.env.transfer_id) == 1; })) << c.name;
    base::MutexLock l(host_->road.mu);
    bool failed = false;
    for (auto& [id, op] : host_->road.ops) failed = failed || (op.init.state == "failed" && op.code == c.code);
    EXPECT_TRUE(failed) << c.name;
  }
  EXPECT_EQ(Requests("POST", "/ack"), 0);
  EXPECT_EQ(StagingFiles(), 0);
}

TEST_F(ReceiveTest, ATransferAboveTheReceiversLimitIsRefusedOnItsTrailAndDeleted) {
  coord_->Reconcile();
  const std::string token = TokenForSender();  // registered with the default limit
  // The receiver's own limit drops below what the sender planned against.
  SetMaxBytes(16);
  auto s = SealText(sender_, self_, relay_.Origin());
  Upload(s, token);
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] { return Requests("DELETE", "/transfers/" + s.env.transfer_id) == 1; }));
  EXPECT_EQ(Admissions(), 0u);
  EXPECT_TRUE(Eventually([&] { return host_->relay_log->Count("assembly_admit", "rejected", "limit_exceeded") == 1; }));
  base::MutexLock l(host_->road.mu);
  ASSERT_EQ(host_->road.refusals.size(), 1u);
  EXPECT_EQ(host_->road.refusals[0].peer, sender_.DeviceID());
  EXPECT_EQ(host_->road.refusals[0].code, "limit_exceeded");
  EXPECT_EQ(host_->road.refusals[0].audit_reason, "size_limit");
}

TEST_F(ReceiveTest, AFailedOwnerDeleteIsRetriedInTheBackground) {
  // Shared with the relay's threads, which outlive the test body.
  auto refused = std::make_shared<std::atomic<int>>(0);
  relay_.SetInject([refused](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.method == "DELETE" && s.target.find("/transfers/") != std::string::npos && refused->fetch_add(1) < 2) {
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    }
    return std::nullopt;
  });
  coord_->Reconcile();
  const std::string token = TokenForSender();
  SetMaxBytes(16);
  auto s = SealText(sender_, self_, relay_.Origin());
  Upload(s, token);
  coord_->Refresh();
  const std::string target = "/transfers/" + s.env.transfer_id;
  ASSERT_TRUE(Eventually([&] { return Requests("DELETE", target) == 1 && coord_->pending_deletes() == 1; }));
  // Polls that list the transfer again while its delete waits refuse
  // nothing a second time: one refusal for the sender, one delete in line.
  for (int poll = 0; poll < 2; ++poll) {
    const int rejected = host_->relay_log->Count("assembly_admit", "rejected", "limit_exceeded");
    coord_->Refresh();
    ASSERT_TRUE(Eventually(
        [&] { return host_->relay_log->Count("assembly_admit", "rejected", "limit_exceeded") > rejected; }));
  }
  EXPECT_EQ(Requests("DELETE", target), 1);
  EXPECT_EQ(host_->LogCount("relay transfer delete failed; retrying in the background"), 1);
  {
    base::MutexLock l(host_->road.mu);
    EXPECT_EQ(host_->road.refusals.size(), 1u);
  }
  // Each retry waits its pause on the clock.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::seconds(1));
    return Requests("DELETE", target) >= 3 && coord_->pending_deletes() == 0;
  }));
  EXPECT_GE(host_->LogCount("relay transfer delete retried"), 1);
  auto list = coord_->Snapshot()->client->ListTransfers(runtime::Context::Background(), &coord_->Signer(), mailbox_);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty()) << "the sealed copy is gone";
}

TEST_F(ReceiveTest, OneAssemblyAtATimeWithItsStagingFile) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  // X: several chunks, all but the last uploaded yet.
  auto x = SealText(sender_, self_, relay_.Origin(), {.text = std::string(5 << 19, 'x'), .chunk_size = relaycrypto::kChunkSize});
  const int64_t n = static_cast<int64_t>(x.chunks.size());
  ASSERT_GE(n, 2);
  std::vector<int64_t> first;
  auto bits = relaycrypto::NewBitmap(n);
  for (int64_t i = 0; i + 1 < n; ++i) {
    first.push_back(i);
    relaycrypto::SetBit(bits, i);
  }
  Upload(x, token, first);
  Announce("e1", x, relaycrypto::EncodeBitmap(bits));
  ASSERT_TRUE(Eventually([&] { return coord_->running_assemblies() == 1 && StagingFiles() == 1; }));
  // Y arrives complete while X waits: turned away.
  auto y = SealText(sender_, self_, relay_.Origin(), {.text = "y"});
  Upload(y, token);
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] {
    return host_->relay_log->Count("assembly_admit", "rejected", "resource_exhausted") >= 1;
  }));
  EXPECT_EQ(Admissions(), 0u);
  // X's last chunk: X commits, and its end polls again, which admits Y.
  UploadChunk(x, token, n - 1);
  ChunkReady("e2", x, n - 1);
  ASSERT_TRUE(Eventually([&] { return Admissions() == 2; }));
  ASSERT_TRUE(Eventually([&] { return OpStates() == std::vector<std::string>{"committed", "committed"}; }));
  EXPECT_EQ(ReceivedText(), "y");
  {
    base::MutexLock l(host_->road.mu);
    EXPECT_EQ(host_->road.requests[0].delivery_mode, "live");
    EXPECT_EQ(host_->road.requests[0].transfer, x.env.transfer_id);
  }
  EXPECT_TRUE(Eventually([&] { return StagingFiles() == 0 && Requests("POST", "/ack") == 2; }));
}

TEST_F(ReceiveTest, ATransferWhoseEventWasLostIsFoundWhileTheStreamStaysOpen) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] {
    return relay_.OpenStreams() == 1 && host_->relay_log->Count("mailbox_poll", "succeeded") >= 2;
  }));
  auto s = SealText(sender_, self_, relay_.Origin());
  Upload(s, token);  // no event: the relay's announcement was lost
  const auto start = clock_.Now();
  ASSERT_TRUE(Eventually([&] {
    if (clock_.Now() - start < std::chrono::seconds(120)) clock_.Advance(std::chrono::seconds(5));
    return Admissions() == 1;
  }));
  EXPECT_GE(host_->relay_log->Count("mailbox_poll", "started"), 3);
  EXPECT_EQ(relay_.LastEventIDs().size(), 1u) << "found without a reconnect";
}


TEST_F(ReceiveTest, TheUsersDiscardEndsTheAssemblyAndDeletesTheRelayCopy) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  auto x = StartPartial(token, 'd');
  ASSERT_FALSE(HasFailure());
  std::string op;
  {
    base::MutexLock l(host_->road.mu);
    op = host_->road.ops.begin()->first;
  }
  host_->road.DiscardOp(op);
  ASSERT_TRUE(Eventually([&] { return Requests("DELETE", "/transfers/" + x.env.transfer_id) == 1; }));
  EXPECT_TRUE(Eventually([&] { return coord_->running_assemblies() == 0 && StagingFiles() == 0; }));
  EXPECT_EQ(coord_->OutcomeOf(sender_.DeviceID(), x.env.transfer_id), AssemblyResult::kDiscarded);
  EXPECT_EQ(Admissions(), 0u) << "nothing reached the road";
  // Later events of the transfer are answered from the outcome.
  auto bits = relaycrypto::NewBitmap(static_cast<int64_t>(x.chunks.size()));
  relaycrypto::SetBit(bits, 0);
  Announce("e2", x, relaycrypto::EncodeBitmap(bits));
  EXPECT_TRUE(Eventually([&] { return host_->relay_log->Count("assembly_admit", "duplicate") >= 1; }));
  EXPECT_EQ(coord_->running_assemblies(), 0u);
}

TEST_F(ReceiveTest, AnAssemblyWithoutProgressGivesWayToAWaitingTransferAfter5s) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  auto x = StartPartial(token, 'w');
  ASSERT_FALSE(HasFailure());
  // Y waits behind X, announced complete.
  auto y = SealText(sender_, self_, relay_.Origin(), {.text = "y waits"});
  Upload(y, token);
  auto all = relaycrypto::NewBitmap(1);
  relaycrypto::SetBit(all, 0);
  Announce("e2", y, relaycrypto::EncodeBitmap(all));
  ASSERT_TRUE(Eventually([&] {
    return host_->relay_log->Count("assembly_admit", "rejected", "resource_exhausted") >= 1;
  }));
  // Not before 5 s without a new chunk.
  clock_.Advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(coord_->running_assemblies(), 1u);
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(200));
    return coord_->running_assemblies() == 0;
  }));
  {
    // X's receive failed; Y's may have begun meanwhile.
    base::MutexLock l(host_->road.mu);
    std::vector<std::string> failed;
    for (auto& [id, op] : host_->road.ops) {
      if (op.init.state == "failed") failed.push_back(op.code.value_or(""));
    }
    EXPECT_EQ(failed, std::vector<std::string>{"unavailable"});
  }
  EXPECT_EQ(coord_->OutcomeOf(sender_.DeviceID(), x.env.transfer_id), AssemblyResult::kFailed) << "not remembered";
  // Its end lists the mailbox again, and Y comes in.
  ASSERT_TRUE(Eventually([&] { return ReceivedText() == "y waits"; }));
  EXPECT_TRUE(Eventually([&] { return StagingFiles() == 0; }));
  EXPECT_EQ(Requests("DELETE", "/transfers/" + x.env.transfer_id), 0) << "the sender may still finish X";
}

TEST_F(ReceiveTest, ATransferTheRelayNoLongerListsEndsItsAssembly) {
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  auto x = StartPartial(token, 'g');
  ASSERT_FALSE(HasFailure());
  // The sender withdraws it.
  ASSERT_TRUE(sender_client_->DeleteTransferAsSender(runtime::Context::Background(), mailbox_, token,
                                                      x.env.transfer_id));
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(400));
    return coord_->running_assemblies() == 0;
  }));
  base::MutexLock l(host_->road.mu);
  ASSERT_EQ(host_->road.ops.size(), 1u);
  const auto& op = host_->road.ops.begin()->second;
  EXPECT_EQ(op.init.state, "failed");
  EXPECT_EQ(op.code, "not_found");
  EXPECT_EQ(host_->road.requests.size(), 0u) << "nothing reached the road";
  EXPECT_EQ(StagingFiles(), 0);
}

TEST_F(ReceiveTest, ADiscardedTransferIsStillADuplicateAfterARestart) {
  // The owner delete never reaches the relay, so the copy stays listed.
  relay_.SetInject([](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.method == "DELETE" && s.target.find("/transfers/") != std::string::npos) {
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    }
    return std::nullopt;
  });
  coord_->Reconcile();
  const std::string token = TokenForSender();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  auto x = StartPartial(token, 'r');
  ASSERT_FALSE(HasFailure());
  std::string op;
  {
    base::MutexLock l(host_->road.mu);
    op = host_->road.ops.begin()->first;
  }
  host_->road.DiscardOp(op);
  ASSERT_TRUE(Eventually([&] { return coord_->OutcomeOf(sender_.DeviceID(), x.env.transfer_id) == AssemblyResult::kDiscarded; }));
  ASSERT_TRUE(Eventually([&] { return Requests("DELETE", "/transfers/" + x.env.transfer_id) >= 1; }));
  // The rest of X arrives while B restarts; the start-up poll lists it.
  for (size_t i = 1; i < x.chunks.size(); ++i) UploadChunk(x, token, static_cast<int64_t>(i));
  const int deletes = Requests("DELETE", "/transfers/" + x.env.transfer_id);
  Restart();
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return host_->relay_log->Count("assembly_admit", "duplicate") >= 1; }));
  EXPECT_EQ(coord_->running_assemblies(), 0u);
  EXPECT_EQ(Admissions(), 0u) << "not assembled again";
  EXPECT_TRUE(Eventually([&] { return Requests("DELETE", "/transfers/" + x.env.transfer_id) > deletes; }))
      << "the copy is deleted again, as a discard";
  EXPECT_EQ(Requests("POST", "/ack"), 0);
}

}  // namespace
}  // namespace kivo::engine::relay
