// The operation record as clients read it: every key and when it is left
// out, for each kind of operation.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "engine/state.h"

namespace kivo::engine {
namespace {

// Fills in the members that the cases share. The id and both times are spelled out again in the
// expected text below (head), so the two change together.
Operation Base(std::string kind, std::string phase) {
  Operation op;
  op.id = "inst-00000000000000a1";
  op.request_id = "req-1";
  op.kind = std::move(kind);
  op.created_at_ms = 1000;
  op.updated_at_ms = 2000;
  op.phase = std::move(phase);
  return op;
}

// Compares values only, so the layout and key order of the expected text don't matter here;
// KeysInFieldOrder checks the order.
TEST(OperationJson, KeysAndPresenceForEachKind) {
  Operation send = Base("send", "completed");
  send.history_id = "h1";
  send.outcome = "partial";
  // The expected record shows what is derived or dropped: key is set on two targets but never
  // written, and peer_id appears just for the device target, where it repeats the id "dev1". The
  // group target "ch9" gets no peer_id.
  send.targets = std::vector<TargetStatus>{
      {.key = "b.peer/device/dev1",
       .backend = "b.peer",
       .kind = "device",
       .id = "dev1",
       .state = "sent",
       .receipt_stage = "remote_received",
       .progress = TargetProgress{.bytes_sent = 5, .total_bytes = 5, .part_index = 1, .part_count = 2},
       .transport_route = "p2p"},
      {.key = "ext.chat/group/ch9",
       .backend = "ext.chat",
       .kind = "group",
       .id = "ch9",
       .state = "failed",
       .progress = TargetProgress{.bytes_sent = 0, .total_bytes = 7},
       .error = NewErr(kUnavailable, "the channel is gone")},
      // A target a backend left bare: only its state is written.
      {.state = "queued"},
  };

  Operation pairing = Base("pairing", "succeeded");
  // awaiting_local_approval isn't set here, yet the record must carry it as false.
  pairing.pairing = PairingResult{.peer_id = "dev1", .fingerprint = "AB-CD", .awaiting_remote_approval = true};
  // Nothing is awaited and no fingerprint is known: the keys stay.
  Operation bare_pairing = Base("pairing", "succeeded");
  bare_pairing.pairing = PairingResult{.peer_id = "dev2"};
  Operation failed_pairing = Base("pairing", "failed");
  // With no pairing result set, the record has an error object of code and message and no
  // "pairing" key.
  failed_pairing.error = NewErr(kTimeout, "the pairing timed out");

  // Registered without targets, and never registered at all.
  Operation empty_send = Base("send", "completed");
  // A list that is present but empty is written like an absent one: no "targets" key. The outcome
  // still appears.
  empty_send.targets = std::vector<TargetStatus>{};
  empty_send.outcome = "success";
  Operation receive = Base("receive", "receiving");
  // An empty request id stays in the record as "", unlike an empty history_id, whose key is left
  // out.
  receive.request_id.clear();
  // No progress is set, but the record must still show both byte counts as 0. A send target
  // without progress, such as the queued one above, has no progress key at all.
  receive.receive = ReceiveOperation{.backend_id = "b.peer", .peer_id = "dev1", .state = "receiving"};

  // Ends in a comma, so each expected text opens with a brace, adds this and goes straight on with
  // its next key.
  const std::string head = R"("id":"inst-00000000000000a1","created_at_ms":1000,"updated_at_ms":2000,)";
  // Each row holds its own copy of the operation, so the operations above must be complete before
  // this table is built.
  const struct {
    const char* what;
    Operation op;
    std::string want;
  } cases[] = {
      {"send with targets and progress", send,
       "{" + head + R"("request_id":"req-1","kind":"send","history_id":"h1","phase":"completed",
         "outcome":"partial","targets":[
           {"backend_id":"b.peer","target_kind":"device","target_id":"dev1","peer_id":"dev1","state":"sent",
            "transport_route":"p2p","receipt_stage":"remote_received",
            "progress":{"bytes_sent":5,"total_bytes":5,"part_index":1,"part_count":2}},
           {"backend_id":"ext.chat","target_kind":"group","target_id":"ch9","state":"failed",
            "progress":{"bytes_sent":0,"total_bytes":7},
            "error":{"code":"unavailable","message":"the channel is gone"}},
           {"state":"queued"}]})"},
      {"pairing result", pairing,
       "{" + head + R"("request_id":"req-1","kind":"pairing","phase":"succeeded",
         "pairing":{"peer_id":"dev1","fingerprint":"AB-CD","awaiting_local_approval":false,
                    "awaiting_remote_approval":true}})"},
      {"pairing result with nothing awaited", bare_pairing,
       "{" + head + R"("request_id":"req-1","kind":"pairing","phase":"succeeded",
         "pairing":{"peer_id":"dev2","fingerprint":"","awaiting_local_approval":false,
                    "awaiting_remote_approval":false}})"},
      {"failed pairing", failed_pairing,
       "{" + head + R"("request_id":"req-1","kind":"pairing","phase":"failed",
         "error":{"code":"timeout","message":"the pairing timed out"}})"},
      {"send without targets", empty_send,
       "{" + head + R"("request_id":"req-1","kind":"send","phase":"completed","outcome":"success"})"},
      {"receive", receive,
       "{" + head + R"("request_id":"","kind":"receive","phase":"receiving",
         "receive":{"backend_id":"b.peer","peer_id":"dev1","state":"receiving",
                    "progress":{"bytes_received":0,"total_bytes":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Converting to plain nlohmann::json sorts the keys on both sides, which makes the comparison
    // blind to order; a missing or an extra key still fails. The dump on failure shows the record
    // in its own order.
    EXPECT_EQ(nlohmann::json(OperationToJson(c.op)), nlohmann::json::parse(c.want)) << OperationToJson(c.op).dump();
  }
}

// Readers walk the record in the order of its fields.
TEST(OperationJson, KeysInFieldOrder) {
  Operation op = Base("send", "sending");
  op.history_id = "h1";
  op.error = NewErr(kUnavailable, "x");
  // Each optional part is set so that its key shows up. The initialisers have to follow the member
  // order of TargetStatus, which isn't the written order: transport_route comes last here but
  // ahead of receipt_stage in the record.
  op.targets = std::vector<TargetStatus>{{.backend = "b",
                                          .kind = "device",
                                          .id = "d",
                                          .state = "sending",
                                          .receipt_stage = "local_written",
                                          .progress = TargetProgress{1, 2},
                                          .error = NewErr(kUnavailable, "y"),
                                          .transport_route = "relay"}};
  op.outcome = "failed";
  // The parameter must stay ordered_json, which keeps insertion order. Plain json would sort the
  // keys and hide a wrong order.
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  const auto j = OperationToJson(op);
  // history_id sits between kind and the times, and outcome comes after the targets. Pairing and
  // receive aren't set, so their places aren't checked.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "request_id", "kind", "history_id", "created_at_ms",
                                               "updated_at_ms", "phase", "error", "targets", "outcome"}));
  EXPECT_EQ(keys(j["targets"][0]),
            (std::vector<std::string>{"backend_id", "target_kind", "target_id", "peer_id", "state",
                                      "transport_route", "receipt_stage", "progress", "error"}));
}

}  // namespace
}  // namespace kivo::engine
