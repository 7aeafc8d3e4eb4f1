/*
 * Checks DecodeOperation from parsed JSON text to the finished record. One test compares a full
 * reply with an expected Operation, field by field through the defaulted equality. The other runs
 * a table of small inputs, some that must read and some that must be refused with an exact
 * message. Together they pin down the wording of errors as well as the values, so a changed
 * message breaks them too.
 */
#include "internal/localapi/records_operations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::api {
namespace {

// Covers both error forms in one reply: an object on the operation and a bare string on the first
// target. The extra "retryable" and "added_later" members check that unknown keys are ignored at
// nested and top level.
TEST(OperationRecord, ReadsEveryMemberOfAWellFormedReply) {
  auto op = DecodeOperation(nlohmann::json::parse(R"({
    "id": "o1", "request_id": "r1", "kind": "send", "history_id": "h1",
    "phase": "failed", "outcome": "partial", "created_at_ms": 10, "updated_at_ms": 20,
    "error": {"code": "unavailable", "message": "no route", "retryable": true},
    "targets": [
      {"backend_id": "lan", "target_kind": "device", "target_id": "d1", "peer_id": "p1",
       "state": "failed", "receipt_stage": "none", "transport_route": "lan_direct",
       "progress": {"bytes_sent": 5, "total_bytes": 9}, "error": "timeout"},
      {"backend_id": "relay", "target_id": "d2", "state": "sent", "error": null}
    ],
    "receive": {"state": "receiving", "content_kind": "files", "backend_id": "lan",
                "peer_id": "p2", "transport_route": "relay", "file_count": 2,
                "progress": {"bytes_received": 7, "total_bytes": 11}},
    "added_later": {"any": ["thing"]}
  })"));
  // Has to be an ASSERT, since *op is used below and holds no value after a failure.
  ASSERT_TRUE(op) << op.error().Text();
  // The second target names only the fields its JSON has. Its missing progress and null error must
  // both compare equal to nullopt, and its missing strings to empty ones.
  Operation want{.id = "o1",
                 .request_id = "r1",
                 .kind = "send",
                 .history_id = "h1",
                 .phase = "failed",
                 .outcome = "partial",
                 .created_at_ms = 10,
                 .updated_at_ms = 20,
                 .error = OperationError{"unavailable", "no route"},
                 .targets = {{.backend_id = "lan",
                              .target_kind = "device",
                              .target_id = "d1",
                              .peer_id = "p1",
                              .state = "failed",
                              .receipt_stage = "none",
                              .transport_route = "lan_direct",
                              .progress = OperationSendProgress{5, 9},
                              .error = OperationError{"timeout", ""}},
                             {.backend_id = "relay", .target_id = "d2", .state = "sent"}},
                 .receive = OperationReceive{.state = "receiving",
                                             .content_kind = "files",
                                             .backend_id = "lan",
                                             .peer_id = "p2",
                                             .transport_route = "relay",
                                             .file_count = 2,
                                             .bytes_received = 7,
                                             .total_bytes = 11}};
  EXPECT_EQ(*op, want);
}

// The refused cases go from the outermost value inward: a wrong top-level type, wrong plain
// members, then members of targets and receive. The two-target case has a good first element,
// which shows that a later one still refuses the record. 9223372036854775808 is one above the
// largest int64_t, so it must be reported as out of range and not as a wrong type.
TEST(OperationRecord, AbsentAndNullMembersAreEmptyAndAWrongTypeRefusesTheRecord) {
  struct Case {
    const char* json;
    const char* error;  // "" when the record reads
  } cases[] = {
      {R"({})", ""},
      {R"({"id":null,"error":null,"targets":null,"receive":null})", ""},
      {R"({"targets":[{}],"receive":{"progress":null}})", ""},
      {R"([])", "json: expected an object"},
      {R"("o1")", "json: expected an object"},
      {R"({"id":5})", "json: field \"id\" must be a string"},
      {R"({"created_at_ms":1.5})", "json: field \"created_at_ms\" must be an integer"},
      {R"({"updated_at_ms":"20"})", "json: field \"updated_at_ms\" must be an integer"},
      {R"({"error":7})", "json: field \"error\" must be an object or a string"},
      {R"({"error":{"code":1}})", "json: field \"code\" must be a string"},
      {R"({"targets":{}})", "json: field \"targets\" must be an array"},
      {R"({"targets":["lan"]})", "json: expected an object"},
      {R"({"targets":[{"progress":[5,9]}]})", "json: field \"progress\" must be an object"},
      {R"({"targets":[{"progress":{"bytes_sent":"5"}}]})", "json: field \"bytes_sent\" must be an integer"},
      {R"({"targets":[{"state":"sent"},{"state":false}]})", "json: field \"state\" must be a string"},
      {R"({"receive":"receiving"})", "json: field \"receive\" must be an object"},
      {R"({"receive":{"file_count":9223372036854775808}})", "json: field \"file_count\" is out of range"},
  };
  for (const auto& c : cases) {
    // parse throws on malformed text, so every table entry must be valid JSON even where the
    // record is to be refused.
    auto op = DecodeOperation(nlohmann::json::parse(c.json));
    // An empty expected error marks an input that must read. EXPECT lets the loop go on to the
    // other cases after a failure.
    if (*c.error == '\0') {
      EXPECT_TRUE(op) << c.json << ": " << op.error().Text();
    } else {
      // Ends the test here on an unexpected success, because the next line calls error(), which
      // needs a failed result.
      ASSERT_FALSE(op) << c.json;
      EXPECT_EQ(op.error().Text(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace kivo::api
