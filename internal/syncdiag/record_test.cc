/*
 * Exercises the three record validators with tables of cases and the log hand-off with small fake
 * observers. Small builders make the records, and the tables vary them one rule at a time where
 * possible, so a wrong verdict points at the rule that changed. The validator tests compare a
 * returned bool with the expected one; the hand-off test instead looks at what the fake observer
 * stored. No state is shared between tests.
 */
#include "internal/syncdiag/record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kivo::syncdiag {
namespace {

using std::chrono::milliseconds;

// Builds a connection log record, leaving Epoch at 0 and Kind empty because ValidConnectionLog
// reads neither. The path defaults to empty, the only value accepted outside a successful manual
// check.
Record Conn(std::string phase, std::string dir, std::string result, std::string reason, std::string path = "") {
  Record r;
  r.Phase = std::move(phase);
  r.Direction = std::move(dir);
  r.Result = std::move(result);
  r.Reason = std::move(reason);
  r.Path = std::move(path);
  return r;
}

// Pairs rows that differ in one field to pin each rule from both sides. For example,
// "probe_pong_wait" with "timeout" is refused as outgoing and accepted as incoming, so the
// direction alone decides.
TEST(ConnectionLog, TableOfCases) {
  struct Case {
    const char* name;
    Record r;
    bool valid;
  };
  // Valid except for the duration set next, so the refusal can only come from the sign check.
  Record negative = Conn("dial", "outgoing", "failed", "timeout");
  negative.Duration = milliseconds(-1);
  const std::vector<Case> cases = {
      {"empty reason", Conn("dial", "outgoing", "started", ""), false},
      {"reason unknown", Conn("dial", "outgoing", "started", "unknown"), true},
      {"reason not a word", Conn("dial", "outgoing", "started", "Timeout"), false},
      {"pong wait outgoing", Conn("probe_pong_wait", "outgoing", "failed", "timeout"), false},
      {"pong wait incoming", Conn("probe_pong_wait", "incoming", "failed", "timeout"), true},
      {"ping send incoming", Conn("probe_ping_send", "incoming", "succeeded", "unknown"), false},
      {"pong send outgoing", Conn("probe_pong_send", "outgoing", "superseded", "unknown"), true},
      {"ping receive outgoing", Conn("probe_ping_receive", "outgoing", "succeeded", "unknown"), false},
      {"pong receive rejected", Conn("probe_pong_receive", "incoming", "rejected", "unknown"), true},
      {"path on dial", Conn("dial", "outgoing", "succeeded", "unknown", "direct"), false},
      {"manual check with path", Conn("manual_check", "outgoing", "succeeded", "unknown", "peer_relay"), true},
      {"failed manual check with path", Conn("manual_check", "outgoing", "failed", "timeout", "direct"), false},
      {"manual check bad path", Conn("manual_check", "incoming", "succeeded", "unknown", "lan"), false},
      {"session end none", Conn("session_end", "none", "closed", "revocation"), true},
      {"network changed", Conn("network_changed", "none", "started", "unknown"), true},
      {"unknown phase", Conn("handshake", "outgoing", "started", "unknown"), false},
      {"bad direction", Conn("dial", "sideways", "started", "unknown"), false},
      {"bad result", Conn("dial", "outgoing", "ok", "unknown"), false},
      {"negative duration", negative, false},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing row, each by its name.
  for (const auto& c : cases) EXPECT_EQ(ValidConnectionLog(c.r), c.valid) << c.name;
}

// Builds a transfer log record that passes with direction "incoming" or "outgoing" and an empty
// stage. Reason stays empty, which this validator allows.
Record Transfer(std::string dir, std::string stage) {
  Record r;
  r.Direction = std::move(dir);
  r.ContentKind = "text";
  r.Result = "succeeded";
  r.Path = "direct";
  r.ReceiptStage = std::move(stage);
  return r;
}

// Covers the rule that a receipt stage belongs to outgoing transfers only: "remote_received" is a
// known stage, yet the incoming row with it is refused.
TEST(TransferLog, TableOfCases) {
  struct Case {
    const char* name;
    Record r;
    bool valid;
  };
  // This and the records below start from an accepted transfer and change one field, so each
  // verdict rests on that field alone.
  Record no_path = Transfer("outgoing", "");
  no_path.Path = "";
  Record bad_reason = Transfer("outgoing", "");
  bad_reason.Reason = "nope";
  Record good_reason = Transfer("outgoing", "");
  // The counterpart of bad_reason: a filled-in reason is fine as long as it is one of the known
  // words.
  good_reason.Reason = "timeout";
  Record neg_bytes = Transfer("incoming", "");
  neg_bytes.Bytes = -1;
  Record neg_ack = Transfer("outgoing", "");
  // The overall duration stays zero here, which shows that the acknowledgement wait is checked in
  // its own right.
  neg_ack.AckWait = milliseconds(-1);
  Record bad_kind = Transfer("outgoing", "");
  bad_kind.ContentKind = "video";
  const std::vector<Case> cases = {
      {"incoming with receipt stage", Transfer("incoming", "remote_received"), false},
      {"incoming without stage", Transfer("incoming", ""), true},
      {"outgoing with stage", Transfer("outgoing", "remote_discarded"), true},
      {"outgoing relay stage is not a log stage", Transfer("outgoing", "relay_stored"), false},
      {"direction none", Transfer("none", ""), false},
      {"empty path", no_path, false},
      {"bad reason", bad_reason, false},
      {"reason word", good_reason, true},
      {"negative bytes", neg_bytes, false},
      {"negative ack wait", neg_ack, false},
      {"bad content kind", bad_kind, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTransferLog(c.r), c.valid) << c.name;
}

// Starts a metric record. Any epoch other than 0 would do; 7 has no special role. The kinds
// "exposure", "pending" and "upgrade" are already valid in this form, while the others need more
// fields.
Record Metric(std::string kind) {
  Record r;
  r.Epoch = 7;
  r.Kind = std::move(kind);
  return r;
}

// Checks the common epoch and sign rules first, then the fields each kind demands. Kinds are
// matched with their case, so "Exposure" in the last row is unknown although "exposure" passes.
TEST(MetricRecord, TableOfCases) {
  struct Case {
    const char* name;
    Record r;
    bool valid;
  };
  // Takes the record by value, lets the callback edit that copy and returns it, so a row can
  // adjust a fresh Metric inside the initializer list.
  auto with = [](Record r, auto&& f) {
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"epoch 0 exposure", with(Metric("exposure"), [](Record& r) { r.Epoch = 0; }), false},
      {"exposure", Metric("exposure"), true},
      {"negative duration", with(Metric("pending"), [](Record& r) { r.Duration = milliseconds(-5); }), false},
      {"negative declared", with(Metric("upgrade"), [](Record& r) { r.Declared = -1; }), false},
      {"connection pending dial",
       with(Metric("connection"),
            [](Record& r) { r.Phase = "dial", r.Direction = "outgoing", r.Result = "pending", r.Reason = "unknown"; }),
       false},
      {"connection pending handshake",
       with(Metric("connection"),
            [](Record& r) {
              // Same result and reason as the refused dial row above; "pending" passes here
              // because the phase is the handshake.
              r.Phase = "identity_handshake", r.Direction = "incoming", r.Result = "pending", r.Reason = "unknown";
            }),
       true},
      {"connection none needs network_start",
       with(Metric("connection"),
            [](Record& r) { r.Phase = "session_end", r.Direction = "none", r.Result = "failed", r.Reason = "unknown"; }),
       false},
      {"connection network_start none",
       with(Metric("connection"),
            [](Record& r) {
              // "network_start" is the one phase a connection metric accepts with direction
              // "none"; the row before shows "session_end" failing with it.
              r.Phase = "network_start", r.Direction = "none", r.Result = "failed", r.Reason = "unusable_credentials";
            }),
       true},
      {"connection closed result",
       with(Metric("connection"),
            [](Record& r) { r.Phase = "dial", r.Direction = "outgoing", r.Result = "closed", r.Reason = "unknown"; }),
       false},
      {"session timeout expected",
       with(Metric("session"), [](Record& r) { r.Reason = "timeout", r.Expected = true; }), false},
      {"session timeout unexpected", with(Metric("session"), [](Record& r) { r.Reason = "timeout"; }), true},
      {"session replacement not expected",
       with(Metric("session"), [](Record& r) { r.Reason = "state_replacement"; }), false},
      {"session replacement expected",
       with(Metric("session"), [](Record& r) { r.Reason = "state_replacement", r.Expected = true; }), true},
      {"transition unknown to direct",
       with(Metric("transition"), [](Record& r) { r.From = "unknown", r.To = "direct"; }), false},
      {"transition direct to direct",
       with(Metric("transition"), [](Record& r) { r.From = "direct", r.To = "direct"; }), false},
      {"transition derp to direct", with(Metric("transition"), [](Record& r) { r.From = "derp", r.To = "direct"; }),
       true},
      {"path incoming unknown", with(Metric("path"), [](Record& r) { r.Direction = "incoming", r.Path = "unknown"; }),
       true},
      {"path none", with(Metric("path"), [](Record& r) { r.Direction = "none", r.Path = "direct"; }), false},
      {"recovery recovered", with(Metric("recovery"), [](Record& r) { r.Result = "recovered"; }), true},
      {"recovery succeeded", with(Metric("recovery"), [](Record& r) { r.Result = "succeeded"; }), false},
      {"transfer",
       with(Metric("transfer"), [](Record& r) { r.Direction = "outgoing", r.Result = "failed", r.Path = "derp"; }),
       true},
      {"transfer_size bad kind",
       with(Metric("transfer_size"), [](Record& r) { r.Direction = "outgoing", r.ContentKind = "blob"; }), false},
      {"unknown kind", Metric("Exposure"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.r), c.valid) << c.name;
}

// An observer without either log side, so the casts in LogConnection and LogTransfer yield null
// for it.
struct MetricsOnly : Observer {
  void RecordSync(const Record&) override {}
  uint64_t SyncEpoch() override { return 1; }
  void WakeSync() override {}
};
// Adds both log sides next to the single Observer base inherited through MetricsOnly. The
// inheritance must stay public, as it is by default for a struct, or the cast from Observer would
// not find the loggers.
struct Logging : MetricsOnly, ConnectionLogger, TransferLogger {
  void LogSyncConnection(const Record& r) override { connections.push_back(r.Phase); }
  void LogSyncTransfer(const Record& r) override {
    // Throws before storing anything, so a failed call leaves no entry in the list.
    if (r.Direction == "throw") throw std::runtime_error("observer failed");
    transfers.push_back(r.Direction);
  }
  std::vector<std::string> connections, transfers;
};

// Passing also means that no exception came out of the hand-off, since one escaping would fail the
// test.
TEST(LogHandOff, ReachesOnlyObserversThatLogAndSwallowsTheirFailures) {
  MetricsOnly bare;
  LogConnection(&bare, Conn("dial", "outgoing", "started", "unknown"));  // nothing to reach, nothing breaks
  // dynamic_cast of a null pointer gives null, so the call returns without touching an observer.
  LogConnection(nullptr, Conn("dial", "outgoing", "started", "unknown"));

  Logging l;
  LogConnection(&l, Conn("dial", "outgoing", "started", "unknown"));
  Record t = Transfer("outgoing", "");
  LogTransfer(&l, t);
  // Not a valid direction, but the hand-off does not validate, so the word reaches the fake and
  // triggers its exception.
  t.Direction = "throw";
  LogTransfer(&l, t);
  EXPECT_EQ(l.connections, std::vector<std::string>{"dial"});
  // One entry from the first transfer; the second threw and was swallowed.
  EXPECT_EQ(l.transfers, std::vector<std::string>{"outgoing"});
}

}  // namespace
}  // namespace kivo::syncdiag
