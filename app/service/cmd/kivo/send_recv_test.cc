// kivo send and kivo recv against a fake service: input classification,
// command line checks, delivery outcomes, temporary transfers, transfer
// receive, the received list, OSC 52 and the receive wait on the event
// stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/service/cmd/kivo/fake_service_test.h"
#include "app/service/cmd/kivo/recv.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/transfer_source.h"
#include "engine/state.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using testing::FakeStand;
using testing::StdinFrom;
using api::testing::Reply;

// Drives the send and recv commands against an in-process fake HTTP service and compares exit
// codes, both output streams and posted JSON bodies; parsers and classifiers are also called
// directly. A test puts canned replies into stand_.fake or sets its before hook, runs a command,
// then reads the server's request log. The hook answers first, and nullopt leaves the request to
// the canned replies. Waits are tested with a fake clock that the hook or a helper thread moves,
// so minutes of waiting take no real time. Replies must be set before the run that needs them.
const std::string kAddr = "nt" + std::string(20, 'a');
const std::string kToken = std::string(22, 'B');

// Fixture for the send tests. The files are named by relative paths, so the process's working
// directory is moved for the length of a test. That directory is shared by all threads, so two of
// these tests cannot run at once in one process.
class SendCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the move, so that TearDown can go back. dir_ is built with the fixture and so
    // exists by now.
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // The unnamed stream is closed at the end of the statement, so the five bytes are on disk
    // before a test body reads them; a later check expects size 5.
    std::ofstream("notes.txt") << "hello";
    std::ofstream("b.txt") << "bb";
    std::filesystem::create_directory("folder");
  }
  // gtest calls this before the fixture's members are destroyed, so the process has left the
  // directory by the time dir_ goes away.
  void TearDown() override { std::filesystem::current_path(cwd_); }
  // The body of the last POST to `path`.
  json Posted(const std::string& path) {
    // Stays null if nothing matches. contains() on null is false, so a check that a key is absent
    // means something only next to a check that another key has its value, as the callers do.
    json body;
    for (const auto& r : stand_.server.Requests()) {
      // Each match overwrites the one before, which leaves the newest. The target is compared
      // whole, so a request with a query string would not match.
      if (r.method == "POST" && r.target == path) body = json::parse(r.body);
    }
    return body;
  }
  std::string Text(const json& snapshot) {
    auto s = clip::FromJson(snapshot);
    if (!s || s->parts.empty()) return "<none>";
    return std::string(s->parts[0].data.begin(), s->parts[0].data.end());
  }
  std::filesystem::path cwd_;
  fsutil::testing::TestDir dir_;
  FakeStand stand_;
};

// Covers the choice between file and text. One existing path becomes a file, but two without the
// file flag are joined by a space into text. Standard input loses one line ending: "two\n\n" keeps
// its first newline. In the last case the CR is dropped, the blank line skipped and "./notes.txt"
// merged with "notes.txt", so four lines give two files.
TEST_F(SendCmd, ClassifiesTextFilesAndStandardInput) {
  auto ctx = runtime::Context::Background();
  struct Case {
    std::vector<std::string> args;
    bool file, text;
    std::string input;
    std::string want_text;    // the text part, or ""
    size_t want_files;        // files in the snapshot
  } cases[] = {
      {{"notes.txt"}, false, false, "", "", 1},                 // an existing path is a file
      {{"notes.txt", "b.txt"}, false, false, "", "notes.txt b.txt", 0},
      {{"notes.txt", "b.txt"}, true, false, "", "", 2},
      {{"notes.txt"}, false, true, "", "notes.txt", 0},
      {{"missing"}, false, false, "", "missing", 0},            // not path-like: text
      {{}, false, false, "line\r\n", "line", 0},
      {{}, false, false, "two\n\n", "two\n", 0},
      {{}, true, false, "notes.txt\r\n\n./notes.txt\nfolder\n", "", 2},
  };
  for (const auto& c : cases) {
    StdinFrom in(c.input);
    // Descriptor 0 is what StdinFrom has just replaced, so in must live until the call returns.
    // The last false says that input is not a terminal, which lets the cases without arguments
    // read it.
    auto r = ClassifySendSnapshot(ctx, c.args, c.file, c.text, "", 0, false);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->snapshot.files.size(), c.want_files) << c.args.size();
    // The cases that expect files leave want_text empty and are checked by file count alone.
    if (!c.want_text.empty()) {
      ASSERT_EQ(r->snapshot.parts.size(), 1u);
      EXPECT_EQ(r->snapshot.parts[0].format, "text/plain");
      EXPECT_EQ(std::string(r->snapshot.parts[0].data.begin(), r->snapshot.parts[0].data.end()), c.want_text);
    }
  }
  // The third path is another spelling of the first and is dropped, so the order of first
  // appearance remains. The stored path is canonical while the name is the plain file name, and a
  // directory counts as size 0.
  auto files = BuildFilesSnapshot({"notes.txt", "folder", "./notes.txt"});
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->directory);
  ASSERT_EQ(files->snapshot.files.size(), 2u);
  EXPECT_EQ(files->snapshot.files[0].name, "notes.txt");
  EXPECT_EQ(files->snapshot.files[0].path, std::filesystem::canonical("notes.txt").string());
  EXPECT_EQ(files->snapshot.files[0].size, 5);
  EXPECT_EQ(files->snapshot.files[1].size, 0);
}

// Separates the two failure codes: 2 for a command line that makes no sense, including a path list
// with no paths in it, and 1 for content that was read or looked up and then refused. Messages are
// compared whole, so a change of wording must be made here too.
TEST_F(SendCmd, RefusesBadInputBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{"./nothing"}, "", 1, "error: path does not exist: ./nothing (use --text to send it as literal text)\n"},
      {{}, "\n", 1, "error: empty input — nothing to send\n"},
      {{}, "\xff\xfe", 1, "error: stdin does not contain valid UTF-8\n"},
      {{"-f"}, "\n\n", 2, "error: no file paths provided on stdin\n"},
      {{"--resend", "@1", "x"}, "", 2,
       "error: --resend cannot be combined with positional input, -f/--file, --text, or --png\n"},
      {{"--to", "all,laptop", "x"}, "", 2, "error: --to all cannot be combined with specific devices\n"},
      {{"--to", "all", "--to", "laptop", "x"}, "", 2, "error: --to all cannot be combined with specific devices\n"},
      {{"--request-id", "K", "x"}, "", 2, "error: --request-id applies only with --to or --resend\n"},
      {{"--connect-timeout", "", "x"}, "", 2, "error: --connect-timeout applies only with --to or --resend\n"},
      {{"--to", "all", "--connect-timeout", "-1", "x"}, "", 2, "error: invalid --connect-timeout \"-1\": must be >= 0\n"},
      {{"--to", "all", "--connect-timeout", "soon", "x"}, "", 2,
       "error: invalid --connect-timeout \"soon\" (use e.g. 15s, 15, or 0)\n"},
      {{"--png", "a.png", "--text"}, "", 2, "error: use either --png, -f/--file, --text, or --resend\n"},
      {{"-f", "--text", "x"}, "", 2, "error: --file and --text cannot be combined\n"},
      {{"folder"}, "", 1, "error: directory send requires --to all or a paired device\n"},
      {{"-f", "/dev/null"}, "", 1, "error: send requires regular files or directories: /dev/null\n"},
  };
  for (const auto& c : cases) {
    StdinFrom in(c.input);
    auto r = stand_.Run("send", c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Kept out of the table because the help text follows the error, so only the beginning is
  // compared. The flag is reported with one dash although two were typed.
  auto flag = stand_.Run("send", {"--bogus"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_TRUE(flag.err.starts_with("error: flag provided but not defined: -bogus\n\nSend text, files")) << flag.err;
  // The log grows over all the runs above, so this one check covers every case, "folder" among
  // them: it is refused without even asking the service for its devices.
  EXPECT_TRUE(stand_.server.Requests().empty());
}

TEST_F(SendCmd, RefusesPathListsPastTheCap) {
  // 4 * 1048576 + 1 = 4194305 bytes, one past the limit and so the smallest input that must be
  // refused. It has no newline, so the size is what is wrong with it, not the number of paths.
  std::ofstream(dir_.path() + "/paths") << std::string((4 << 20) + 1, 'a');
  auto in = StdinFrom::Path((dir_.path() + "/paths").c_str());
  auto r = stand_.Run("send", {"-f", "--to", "all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: stdin file paths exceed 4 MiB\n");
}

TEST_F(SendCmd, DeviceReferences) {
  // The names overlap on purpose. "A" is the id of the first peer and the name of the third,
  // "twin" is the name of two peers, and the id "twin2" merely begins with it and is not counted
  // in the error. "Twin" finds nothing, as names are matched with their case.
  std::vector<api::PeerStatus> peers(3);
  peers[0].id = "A", peers[0].name = "twin";
  peers[1].id = "B", peers[1].name = "twin";
  peers[2].id = "twin2", peers[2].name = "A";
  EXPECT_EQ(ResolveDeviceFromPeers(peers, "A").value(), "A");  // an id beats a name
  EXPECT_EQ(ResolveDeviceFromPeers(peers, "twin").error().Text(),
            "2 paired devices are named \"twin\"; use the ID from `kivo device list`");
  EXPECT_EQ(ResolveDeviceFromPeers(peers, "Twin").error().Text(), "no paired device \"Twin\" (see `kivo device list`)");
}

TEST_F(SendCmd, SendsToDevicesOnceAndReportsTheTargets) {
  stand_.fake.status["peers"] = json::parse(R"([{"id":"L1","name":"laptop","connected":true},
                                                {"id":"P1","name":"phone","connected":true}])");
  // The operation_id makes the command go on to poll /v1/operations/op after the submission is
  // committed; the replies set next answer that poll.
  stand_.fake.submission_reply = {{"phase", "committed"}, {"history_id", "h9"}, {"operation_id", "op"},
                                  {"sync_disposition", "queued"}};
  stand_.fake.operation_replies = {
      {{"phase", "completed"},
       {"outcome", "partial"},
       {"targets",
        {{{"target_id", "L1"}, {"state", "delivered"}, {"transport_route", "direct"}},
         {{"peer_id", "P1"}, {"state", "failed"}, {"error", {{"message", "offline"}}}}}}}};
  StdinFrom in("");
  // "laptop, L1" names one device twice, by name and by id, with a space after the comma, and a
  // second --to follows the text. The posted list must still be L1 and P1, each once and in the
  // order given.
  auto r = stand_.Run("send", {"--to", "laptop, L1", "hi", "--to=phone", "--request-id", "RID",
                               "--connect-timeout", "0"});
  // Code 4 means that the content was stored but not delivered to every target. The summary goes
  // to standard output, while the request id, the target lines and the error go to standard error.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "request_id=RID history_id=h9 phase=committed sync=queued send=partial\n");
  EXPECT_EQ(r.err,
            "request_id=RID\n"
            "  · laptop -> delivered, direct\n"
            "  · phone -> failed: offline\n"
            "error: committed locally; send partial\n");
  json body = Posted("/v1/submissions");
  EXPECT_EQ(body["device_ids"], json::array({"L1", "P1"}));
  EXPECT_EQ(Text(body["snapshot"]), "hi");
  // This send leaves async out; the resend test below expects it to be true.
  EXPECT_FALSE(body.contains("async"));
}

// The operation as the service writes it: each device target is named by
// the status's name for it, a target of another kind by its own id.
TEST_F(SendCmd, ResultLinesNameTheTargetsOfTheServiceRecord) {
  stand_.fake.status["peers"] = json::parse(R"([{"id":"L1","name":"laptop","connected":true}])");
  stand_.fake.submission_reply = {{"phase", "committed"}, {"history_id", "h9"}, {"operation_id", "op"},
                                  {"sync_disposition", "queued"}};
  // Built from the engine's own type and serialized by OperationToJson, so the key names come from
  // the service's code. A renamed field then shows up here, which it would not with JSON written
  // by hand.
  engine::Operation op{.id = "op", .request_id = "RID", .kind = "send", .phase = "completed", .outcome = "success"};
  op.targets = std::vector<engine::TargetStatus>{
      {.backend = "b.peer", .kind = "device", .id = "L1", .state = "sent", .receipt_stage = "remote_received",
       .progress = engine::TargetProgress{5, 5}, .transport_route = "p2p"},
      {.backend = "ext.chat", .kind = "group", .id = "ch9", .state = "sent"}};
  stand_.fake.operation_replies = {json(engine::OperationToJson(op))};
  StdinFrom in("");
  auto r = stand_.Run("send", {"--to", "laptop", "hi", "--request-id", "RID", "--connect-timeout", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "request_id=RID history_id=h9 phase=committed sync=queued send=success\n");
  // ch9 is not among the peers, so its id is printed. The route and the receipt stage are added
  // only where the target has them, and the progress of 5 out of 5 adds nothing to the line of a
  // sent target.
  EXPECT_EQ(r.err,
            "request_id=RID\n"
            "  · laptop -> sent, p2p, remote_received\n"
            "  · ch9 -> sent\n");
}

// A LAN Direct transfer whose receiver went silent: the service gives it
// up after a minute without activity, and the wait reports that verdict
// rather than timing out first and claiming the service keeps sending.
TEST_F(SendCmd, ALANTransferGivenUpByTheServiceIsReportedFailed) {
  stand_.fake.status["peers"] = json::parse(R"([{"id":"L1","name":"laptop","connected":true}])");
  stand_.fake.submission_reply = {{"phase", "committed"}, {"history_id", "h9"}, {"operation_id", "op"},
                                  {"sync_disposition", "queued"}};
  // The service's thread may answer after the test body: the hook owns
  // what it reads. Each poll moves the command's clock on by 4 s, and the
  // service gives the transfer up 75 s after its last progress.
  auto clock = std::make_shared<runtime::FakeClock>();
  // The hook measures from this moment, so it must be read before the command runs.
  const auto start = clock->Now();
  stand_.fake.before = [clock, start](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method != "GET" || t.path != "/v1/operations/op") return std::nullopt;
    // Read before the clock moves, so the polls see 0, 4, 8 and so on. The one at 72 s is still
    // answered "running" and the one at 76 s gets the failure. updated_at_ms and bytes_sent stay
    // the same throughout, so the command sees no progress in all that time.
    const auto at = clock->Now() - start;
    clock->Advance(std::chrono::seconds(4));
    if (at < std::chrono::seconds(75)) {
      return testing::JsonR(200, {{"phase", "running"},
                                  {"updated_at_ms", 1000},
                                  {"targets",
                                   {{{"target_id", "L1"},
                                     {"state", "sending"},
                                     {"transport_route", "lan_direct"},
                                     {"progress", {{"bytes_sent", 10}, {"total_bytes", 100}}}}}}});
    }
    return testing::JsonR(200, {{"phase", "completed"},
                                {"outcome", "failed"},
                                {"targets",
                                 {{{"target_id", "L1"},
                                   {"state", "failed"},
                                   {"transport_route", "lan_direct"},
                                   {"error", {{"message", "the device stopped answering"}}}}}}});
  };
  StdinFrom in("");
  // RunLeaf is called directly because it takes a context, and the context is how the fake clock
  // reaches the command's wait.
  auto r = testing::RunLeaf(stand_.client, "send",
                            {"--to", "laptop", "big", "--request-id", "RID", "--connect-timeout", "0"}, false,
                            runtime::Context::BackgroundWithClock(*clock));
  stand_.fake.before = nullptr;
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.ends_with("  · laptop -> failed, lan_direct: the device stopped answering\n"
                              "error: committed locally; send failed\n"))
      << r.err;
}

// A LAN Direct transfer whose device went away waits "queued" for the
// device's next session, minutes without progress; the wait follows it to
// the service's verdict instead of timing out after 90 s.
TEST_F(SendCmd, ALANTransferWaitingToResumeIsFollowedToItsEnd) {
  stand_.fake.status["peers"] = json::parse(R"([{"id":"L1","name":"laptop","connected":true}])");
  stand_.fake.submission_reply = {{"phase", "committed"}, {"history_id", "h9"}, {"operation_id", "op"},
                                  {"sync_disposition", "queued"}};
  auto clock = std::make_shared<runtime::FakeClock>();
  const auto start = clock->Now();
  stand_.fake.before = [clock, start](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method != "GET" || t.path != "/v1/operations/op") return std::nullopt;
    const auto at = clock->Now() - start;
    // With steps of 4 s, the polls at 0 to 16 s see "sending", those at 20 to 256 s see "queued",
    // and the one at 260 s sees the end. That is 240 s in the queue, well past 90 s, with
    // updated_at_ms changing just once, on entering it.
    clock->Advance(std::chrono::seconds(4));
    auto target = [](std::string_view state) {
      return json{{"target_id", "L1"},
                  {"state", state},
                  {"transport_route", "lan_direct"},
                  {"progress", {{"bytes_sent", 10}, {"total_bytes", 100}}}};
    };
    if (at < std::chrono::seconds(20)) {
      return testing::JsonR(200, {{"phase", "running"}, {"updated_at_ms", 1000}, {"targets", {target("sending")}}});
    }
    if (at < std::chrono::seconds(260)) {
      return testing::JsonR(200, {{"phase", "running"}, {"updated_at_ms", 2000}, {"targets", {target("queued")}}});
    }
    // Reuses the target with its progress still at 10 of 100, so the success must come from the
    // state and the outcome, not from the byte counts.
    auto sent = target("sent");
    sent["receipt_stage"] = "remote_received";
    return testing::JsonR(200, {{"phase", "completed"}, {"outcome", "success"}, {"targets", {sent}}});
  };
  StdinFrom in("");
  auto r = testing::RunLeaf(stand_.client, "send",
                            {"--to", "laptop", "big", "--request-id", "RID", "--connect-timeout", "0"}, false,
                            runtime::Context::BackgroundWithClock(*clock));
  stand_.fake.before = nullptr;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("  · laptop -> sent, lan_direct, remote_received\n")) << r.err;
}

// Without --to the posted body has no device_ids, which stands for all devices, and it names the
// stored item h1 instead of carrying a snapshot. "@1" picks the only item there is.
TEST_F(SendCmd, ResendDefaultsToAllAndWaitsForProcessing) {
  stand_.fake.items = {testing::Item("h1", 3)};
  stand_.fake.submission_reply = {{"phase", "processing"}, {"request_id", "R"}};
  int polls = 0;
  stand_.fake.before = [&](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "GET" && t.path == "/v1/submissions/R") {
      // The first poll reports a stage, which is printed once on standard error; the second ends
      // the wait. The committed reply has no operation_id, and the send outcome is then "none".
      return testing::JsonR(200, ++polls < 2 ? json{{"phase", "processing"}, {"stage", "scanning"}}
                                             : json{{"phase", "committed"}, {"stage", ""}});
    }
    return std::nullopt;
  };
  auto r = stand_.Run("send", {"--resend", "@1", "--request-id", "R"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "request_id=R\nscanning\n");
  auto j = json::parse(r.out);
  EXPECT_EQ(j["send"]["outcome"], "none");
  EXPECT_EQ(j["submission"]["phase"], "committed");
  json body = Posted("/v1/submissions");
  EXPECT_EQ(body["history_id"], "h1");
  EXPECT_EQ(body["async"], true);
  EXPECT_FALSE(body.contains("device_ids"));
}

TEST_F(SendCmd, TemporaryTransferOutcomes) {
  struct Case {
    const char* final_state;
    int code;
  } cases[] = {{"delivered", 0}, {"expired", 4}};
  for (const auto& c : cases) {
    // Counts over both runs of a case. The plain run sees "sending" and then the final state; the
    // --json run starts with the count at 2 and gets the final state on its first poll.
    int polls = 0;
    stand_.fake.before = [&](const auto& r, const testing::Target& t) -> std::optional<Reply> {
      if (r.method == "POST" && t.path == "/v1/transfers") {
        return testing::JsonR(200, {{"id", "T1"}, {"state", "waiting"}, {"code", "482-913"}, {"link", "https://x/#c"},
                                    {"expires_at_ms", 1}});
      }
      if (r.method == "GET" && t.path == "/v1/transfers/T1") {
        json s{{"id", "T1"}, {"state", ++polls < 2 ? "sending" : c.final_state}};
        if (polls >= 2 && c.code != 0) s["reason"] = "nobody came";
        return testing::JsonR(200, s);
      }
      return std::nullopt;
    };
    StdinFrom in("");
    auto r = stand_.Run("send", {"hello"});
    EXPECT_EQ(r.code, c.code) << c.final_state;
    // The service's "482-913" is shown with a space. Code and link are printed for the expired
    // transfer too, since they come out before the outcome is known.
    EXPECT_EQ(r.out, "Code: 482 913\nLink: https://x/#c\n");
    if (c.code == 0) {
      EXPECT_TRUE(r.err.ends_with("✓ delivered\n")) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with("error: not delivered (expired: nobody came)\n")) << r.err;
    }
    auto j = stand_.Run("send", {"hello", "--json"});
    // Two newlines mean two JSON lines on standard output, for a delivered and for an expired
    // transfer alike.
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 2) << j.out;
  }
  EXPECT_EQ(Text(Posted("/v1/transfers")["snapshot"]), "hello");
}

// --- recv ---

TEST(TransferSource, CodesLinksAndMistakes) {
  // An empty reason means the text is accepted. A code may hold spaces, a hyphen or U+2010. That
  // literal is split in two because a hex escape takes in every hex digit after it, so the digits
  // 913 would become part of it. A link must carry c and k in the fragment, joined by "&": a query
  // string, a ";" or a broken percent escape is refused.
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"482913", ""},
      {" 482 913 ", ""},
      {"482-913", ""},
      {"482\xE2\x80\x90" "913", ""},
      {"48291", "invalid"},
      {"https://kivo.app/t/#c=" + kAddr + "&k=" + kToken, ""},
      {"#c=" + kAddr + "&k=" + kToken + "\n", ""},
      {"c=" + kAddr + "&k=" + kToken, ""},
      {"c=" + kAddr + ";k=" + kToken, "invalid"},
      {"c=" + kAddr + "&k=" + kToken + "%zz", "invalid"},
      {"https://kivo.app/t/?c=" + kAddr + "&k=" + kToken, "invalid"},
      {"kivo-pair:abc", "pairing_code"},
      {kAddr, "invalid"},
      {"hello", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceProblem(c.text).reason, c.reason) << c.text;
  EXPECT_EQ(SourceProblem(kAddr).message, "an address alone cannot start a transfer; use the link or the 6-digit code");
  EXPECT_EQ(SourceProblem("x").message, "expected a 6-digit code or a transfer link");
}

TEST(Osc52, WritesTheSequenceAndRefusesLargeContent) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(WriteOsc52(f, true, "hi").has_value());
  // C requires a repositioning call between writing to a stream and reading from it; this one also
  // goes back to the start.
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  // Twelve bytes: seven of prefix, "aGk=" as the base64 of "hi", and the closing BEL. The buffer
  // has room for 64, so stray output after the BEL would be noticed.
  EXPECT_EQ(std::string(buf, n), "\x1b]52;c;aGk=\a");
  EXPECT_EQ(WriteOsc52(f, false, "hi").error().Text(), "cannot copy because stderr is not connected to a terminal");
  // One byte over the limit, the smallest content that must be refused. The terminal flag is true
  // here, so size is the only ground for refusal.
  auto big = WriteOsc52(f, true, std::string(kOsc52MaxBytes + 1, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Text().find("not copied"), std::string::npos);
  std::fclose(f);
}

// Fixture for the recv tests. gtest builds a new one for each test, so hooks, items and the
// request log do not carry over.
class RecvCmd : public ::testing::Test {
 protected:
  FakeStand stand_;
};

TEST_F(RecvCmd, DispatchAndReceivedList) {
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "GET" && t.path == "/v1/received") {
      return testing::JsonR(200, json::array({{{"receipt_id", "r1"}, {"content", {{"total_size", 10}}}}}));
    }
    return std::nullopt;
  };
  auto list = stand_.Run("recv", {});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(json::parse(list.out)[0]["receipt_id"], "r1");  // a pipe always gets JSON
  EXPECT_EQ(stand_.Run("recv", {"list", "--json", "--json"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {{{"list", "x"}, "error: usage: kivo recv [list] [--json]\n"},
               {{"show"}, "error: usage: kivo recv show ID [PART]\n"},
               {{"show", "r1", "-1"}, "error: invalid part\n"},
               {{"dismiss"}, "error: usage: kivo recv dismiss ID\n"},
               {{"--", "-w"}, "error: expected a 6-digit code or a transfer link\n"},
               {{"kivo-pair:xyz"}, "error: this is a pairing ticket; use `kivo device add`\n"},
               {{"482913", "--copy"}, "error: cannot copy because stderr is not connected to a terminal\n"},
               {{"482913", "--json", "-o", "-"}, nullptr}};
  // The list runs above have already made requests, so the check at the end compares with this
  // count instead of expecting an empty log. --copy without a terminal is among the cases: it must
  // fail before the transfer is taken.
  size_t before = stand_.server.Requests().size();
  for (const auto& c : cases) {
    auto r = stand_.Run("recv", c.args);
    // A null err marks a case where only the exit code is checked. In the table, "--" turns "-w"
    // into a transfer source, which explains its error about codes and links.
    if (c.err == nullptr) {
      EXPECT_EQ(r.code, 2);
      continue;
    }
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(stand_.server.Requests().size(), before);
}

TEST_F(RecvCmd, TransferOfTextPrintsItAndImagesStreamToStandardOutput) {
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "POST" && t.path == "/v1/receive") {
      json body = json::parse(r.body);
      // The command was given "482" and "913" as two arguments; this matches only if they were
      // joined without a space.
      if (body["source"] == "482913") {
        return testing::JsonR(200, {{"items", {{{"kind", "text"}, {"text", "hello\nthere"}}}}});
      }
      return testing::JsonR(200, {{"items", {{{"kind", "image"}, {"mime", "image/png"}, {"size", 3}}}}});
    }
    return std::nullopt;
  };
  auto r = stand_.Run("recv", {"482", "913"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\nthere\n");
  EXPECT_EQ(r.err, "stored in history; see `kivo history list` and `kivo recv list`\n");

  // The item is there before the transfer and the hook adds none, so the command must report that
  // the new record is missing and not export "old" in its place.
  stand_.fake.items = {testing::Item("old", 1)};
  auto lost = stand_.Run("recv", {"111111", "-o", "-"});
  EXPECT_EQ(lost.code, 1);
  EXPECT_EQ(lost.err, "error: received content was stored, but its history record could not be located for export\n");

  auto fresh = testing::Item("img", 2, "image", "image/png");
  // Wraps the earlier hook. prev is copied before the assignment replaces it, and fresh is held by
  // reference, so it must outlive the run. The new item goes to the front of the list before the
  // reply is sent, so the command finds it when it looks for what it has just received.
  stand_.fake.before = [prev = stand_.fake.before, &fresh, this](const auto& r, const testing::Target& t)
      -> std::optional<Reply> {
    if (r.method == "POST" && t.path == "/v1/receive") stand_.fake.items.insert(stand_.fake.items.begin(), fresh);
    return prev(r, t);
  };
  stand_.fake.contents["img/0"] = "\x89PNG";
  auto img = stand_.Run("recv", {"222222", "-o", "-"});
  EXPECT_EQ(img.code, 0) << img.err;
  EXPECT_EQ(img.out, "\x89PNG");
}

// The event stream of the fake: ": ok", then the given events, then held
// open (or closed when `close`).
Reply EventStream(const std::vector<json>& events, bool close) {
  // The first chunk is a server-sent events comment, which carries no event. Each event after it
  // is one data line ended by a blank line.
  std::vector<std::string> chunks{": ok\n\n"};
  for (const auto& e : events) chunks.push_back("data: " + e.dump() + "\n\n");
  Reply r = api::testing::ChunkedReply(200, {{"Content-Type", "text/event-stream"}}, chunks, {}, close);
  r.after = close ? Reply::After::kClose : Reply::After::kStall;
  return r;
}

// The events come in the order h0, h2, h1. The first is not from another device and the second is
// an image, so both are passed over. The stream is then held open, so the command must return
// because of the match, not because the stream ended. " Text " also shows that the type is trimmed
// and its case ignored.
TEST_F(RecvCmd, WaitTakesTheFirstMatchingRemoteItem) {
  json local = testing::Item("h0", 1);
  json remote = testing::Item("h1", 1);
  remote["origin"] = "remote_device";
  remote["device_id"] = "L1";
  json image = testing::Item("h2", 1, "image", "image/png");
  image["origin"] = "remote_device";
  stand_.fake.items = {local, remote, image};
  stand_.fake.contents["h1/0"] = "from laptop";
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "GET" && t.path == "/v1/events") {
      return EventStream({{{"kind", "history"}, {"info", "h0"}},
                          {{"kind", "history"}, {"info", " h2 "}},
                          {{"kind", "history"}, {"info", "h1"}}},
                         false);
    }
    return std::nullopt;
  };
  auto r = stand_.Run("recv", {"--wait", "--type", " Text "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "from laptop");  // a pipe gets the exact bytes
  EXPECT_EQ(r.err, "Waiting for incoming text (Ctrl-C to stop)...\n");
  auto j = stand_.Run("recv", {"wait", "--json", "--type=text"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  // bytes_written is the length of "from laptop", 4 + 1 + 6 = 11. The run opens a new stream and
  // is sent the same three events again.
  EXPECT_EQ(json::parse(j.out), json::parse(R"({"history_id":"h1","kind":"text","from_device":"L1",
                                                "text":"from laptop","bytes_written":11,"outcome":"received"})"));
}

TEST_F(RecvCmd, WaitEndsWithExitFourWhenTheStreamEndsOrTimesOut) {
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "GET" && t.path == "/v1/events") return EventStream({}, true);
    return std::nullopt;
  };
  auto ended = stand_.Run("recv", {"-w"});
  EXPECT_EQ(ended.code, 4);
  EXPECT_EQ(ended.err, "Waiting for incoming clipboard (Ctrl-C to stop)...\n"
                       "error: the service stopped or was replaced; the event stream ended\n");

  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<Reply> {
    if (r.method == "GET" && t.path == "/v1/events") return EventStream({}, false);
    return std::nullopt;
  };
  runtime::FakeClock clock;
  auto ctx = runtime::Context::BackgroundWithClock(clock);
  // The time limit must be running before the clock jumps, so this thread waits until the command
  // has opened its stream. The log already holds the stream of the "-w" run above, hence two. 31 s
  // is just past the limit of 30.
  std::thread advance([&] {
    stand_.server.WaitUntil([&] {
      int streams = 0;
      for (const auto& q : stand_.server.Requests()) streams += q.target == "/v1/events";
      return streams >= 2;
    });
    clock.Advance(std::chrono::seconds(31));
  });
  auto timed = testing::RunLeaf(stand_.client, "recv", {"-w", "--timeout", "30", "--json"}, false, ctx);
  // The thread uses the clock and the fixture by reference, so it must end before they do.
  advance.join();
  EXPECT_EQ(timed.code, 4);
  // With --json the error is a JSON object on standard error, and standard output stays empty.
  EXPECT_EQ(json::parse(timed.err)["error"], "timed out waiting for incoming clipboard");
  EXPECT_EQ(timed.out, "");

  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {{{"-w", "--type", "video"}, "error: invalid --type \"video\" (choose text, image, or file)\n"},
               {{"-w", "--timeout", "0"}, "error: invalid --timeout \"0\": must be > 0\n"},
               {{"-w", "--timeout", "soon"}, "error: invalid --timeout \"soon\" (use e.g. 30s, 2m, or 30)\n"}};
  // The hook still holds streams open, so a case that got as far as waiting would not be ended by
  // the service. Bad values are usage errors with code 2, unlike the 4 of a wait that ran out.
  for (const auto& c : cases) {
    auto r = stand_.Run("recv", c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  auto pos = stand_.Run("recv", {"-w", "extra"});
  EXPECT_EQ(pos.code, 2);
  EXPECT_TRUE(pos.err.starts_with("error: kivo recv --wait does not accept positional arguments\n\nReceive from"))
      << pos.err;
}

}  // namespace
}  // namespace kivo::cli
