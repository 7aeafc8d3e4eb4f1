// Device, channel, sync path and pairing commands against a fake service:
// argument rules, exact texts and exit codes, the pairing card, the y/r/n
// decision and the terminal QR code.
#include <gtest/gtest.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/fake_service_test.h"
#include "app/service/cmd/kivo/pairing.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using testing::FakeStand;
using testing::StdinFrom;
using api::testing::Reply;

// Scans the whole request log without stopping at the first hit, so the newest match wins. Tests
// that send to one route several times rely on this to see the body of the latest run. No match,
// or a match with an empty body, gives a null json. The target is compared as a whole string,
// query included.
json Posted(FakeStand& s, const std::string& method, const std::string& target) {
  json body;
  for (const auto& r : s.server.Requests()) {
    // Parsing an empty string would throw, so an empty body becomes null here. It still overwrites
    // the body of an earlier match.
    if (r.method == method && r.target == target) body = r.body.empty() ? json() : json::parse(r.body);
  }
  return body;
}

TEST(PairingArgs, SpellingsAndRefusals) {
  const std::string usage = "usage: kivo pair [CODE|TICKET] [--backend INSTANCE] [--no-qr]";
  // Flags may stand between the words. The value after --backend is taken out of the list, so
  // "123" and "456" end up next to each other, in order.
  auto ok = ParsePairingArgs({"123", "--backend", "lan", "456", "--no-qr"}, usage);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->words, (std::vector<std::string>{"123", "456"}));
  EXPECT_EQ(ok->backend, "lan");
  EXPECT_TRUE(ok->no_qr);
  EXPECT_EQ(ParsePairingArgs({"--backend=x"}, usage)->backend, "x");
  // One refusal per rule: value missing, value empty, flag given twice, unknown flag, single dash
  // on a long flag, and a value given to a switch that takes none. The error is the usage text the
  // caller passed in, word for word.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--backend"}, {"--backend="}, {"--backend", "a", "--backend", "b"}, {"-x"}, {"-no-qr"}, {"--no-qr=true"}}) {
    auto r = ParsePairingArgs(bad, usage);
    // This has to be an ASSERT: the next line reads error(), which is valid only when the result
    // holds no value.
    ASSERT_FALSE(r.has_value()) << bad[0];
    EXPECT_EQ(r.error().Text(), usage);
  }
}

// Fixture that lets a test script single routes on top of the fake service. A request is looked up
// in routes_ under "METHOD path". A hit answers it, and a miss leaves the answer to the fake,
// which builds on stand_.fake.status.
class DeviceCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup happens at request time, so a test can add or replace routes between two
    // commands. The key uses the path without the query: "DELETE /v1/channels/CH" also answers a
    // target ending in "?revision=3".
    stand_.fake.before = [this](const auto& r, const testing::Target& t) -> std::optional<Reply> {
      if (auto it = routes_.find(r.method + " " + t.path); it != routes_.end()) return it->second(r);
      return std::nullopt;
    };
  }
  void Route(const std::string& line, std::function<Reply(const api::testing::RecordedRequest&)> fn) {
    routes_[line] = std::move(fn);
  }
  // The reply is copied into the handler, so later changes to the caller's json have no effect.
  // Calling this again for the same line replaces the earlier answer.
  void RouteJson(const std::string& line, json reply) {
    Route(line, [reply](const auto&) { return testing::JsonR(200, reply); });
  }
  FakeStand stand_;
  std::map<std::string, std::function<Reply(const api::testing::RecordedRequest&)>> routes_;
};

TEST_F(DeviceCmd, JoinSendsCodesAndTicketsAndReportsAPendingPairing) {
  json joined = {{"id", "PEER"}, {"name", "laptop"}, {"awaiting_approval", true}, {"fingerprint", "aa bb"}};
  RouteJson("POST /v1/join", joined);
  RouteJson("POST /v1/peers", {{"id", "PEER"}, {"name", "laptop"}});
  stand_.fake.status["pending"] = json::array({{{"id", "PEER"}, {"name", "laptop"}}});
  StdinFrom in("");
  // Two words, a dash and an inner space are three spellings of one code; they must all reach the
  // service as "123456".
  for (auto words : std::vector<std::vector<std::string>>{{"123", "456"}, {"123-456"}, {"123 456"}}) {
    auto r = stand_.Run("device add", words);
    ASSERT_EQ(r.code, 0) << r.err;
    // Without --backend the field is still sent, as an empty string, instead of being left out.
    EXPECT_EQ(Posted(stand_, "POST", "/v1/join"), json::parse(R"({"code":"123456","backend_id":""})"));
    // The two commands name opposite ids: the laptop approves DEV1, this device, while this device
    // approves PEER. Both carry a placeholder and not the "aa bb" printed above, so the user has
    // to fill in the value that was compared.
    EXPECT_EQ(r.out,
              "Pairing with laptop (PEER) is pending.\n"
              "Fingerprint: aa bb  (compare it with the fingerprint on the other device)\n"
              "Compare the fingerprints on both devices before running either approval command.\n"
              "On laptop, approve the request from desk.\n"
              "  kivo device approve DEV1 '<fingerprint you compared>'\n"
              "On this device, approve the request from laptop.\n"
              "  kivo device approve PEER '<fingerprint you compared>'\n");
  }
  // Joined, the words give "123456a", which is no six-digit code, and a ticket must be a single
  // word, so this is a usage error. The usage names `device add` although the command was `pair`.
  auto several = stand_.Run("pair", {"12345", "6a"});
  EXPECT_EQ(several.code, 2);
  EXPECT_EQ(several.err, "error: usage: kivo device add [6-digit code | ticket] [--backend INSTANCE]\n");
  // Seven digits are one too many for a code, so the single word is treated as a ticket. It goes
  // to /v1/peers as "addr" and not to /v1/join.
  auto ticket = stand_.Run("device add", {"1234567", "--backend", "lan"});
  EXPECT_EQ(ticket.code, 0) << ticket.err;
  EXPECT_EQ(ticket.out, "paired with laptop (PEER)\n");
  EXPECT_EQ(Posted(stand_, "POST", "/v1/peers"), json::parse(R"({"addr":"1234567","backend_id":"lan"})"));
}

TEST_F(DeviceCmd, InviteWithoutATerminalPrintsTheCode) {
  // The service's dashed code is shown in two forms: "123 456" for reading and "123456" inside the
  // command to type.
  RouteJson("POST /v1/code", {{"code", "123-456"}, {"expires_at_ms", 1'700'000'000'000}});
  StdinFrom in("");
  auto r = stand_.Run("pair", {"--no-qr"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  // Start and end are checked separately because the formatted expiry time stands between them and
  // is not pinned here.
  EXPECT_TRUE(r.out.starts_with("123 456\n\nOn the other device, enter this code in the app or run `kivo device add "
                                "123456`.\nValid until "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(", for one device. After it joins, run `kivo device list` on this device to find its "
                              "request.\nCompare the fingerprints and approve on both devices.\n"));
  // Clearing the hook drops all scripted routes at once, so the fake answers by itself. Having no
  // words is valid for `device add`, hence exit code 1 for a failed request and not 2 for bad
  // usage.
  stand_.fake.before = nullptr;
  auto refused = stand_.Run("device add", {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: unsupported\n");  // the service's refusal, as it comes
}

TEST_F(DeviceCmd, ListAddrAndBackends) {
  // The single-dash spelling is not accepted as a flag, and one bad argument spoils the call even
  // next to a good one. The same holds for "-json" below.
  auto bad = stand_.Run("device list", {"--refresh", "-refresh"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "error: usage: kivo device list [--refresh] [--json]\n");
  EXPECT_EQ(stand_.Run("device list", {"-json"}).code, 2);
  auto list = stand_.Run("device list", {});
  EXPECT_EQ(list.out, "no paired devices (run `kivo device add <address>` with the other device's `kivo device addr`)\n");
  // With --refresh the list comes from this POST reply, so scripting this route alone is enough to
  // change what is printed.
  RouteJson("POST /v1/devices/refresh", {{"id", "DEV1"}, {"peers", json::array()}});
  EXPECT_EQ(json::parse(stand_.Run("device list", {"--refresh", "--json"}).out)["id"], "DEV1");
  for (auto args : std::vector<std::vector<std::string>>{{"--backend"}, {"--backend=x"}, {"x"}}) {
    EXPECT_EQ(stand_.Run("device addr", args).code, 2);
  }
  RouteJson("POST /v1/pairing-ticket", {{"ticket", "kivo-pair:abc"}});
  auto addr = stand_.Run("device addr", {"--backend", "lan"});
  EXPECT_EQ(addr.out, "kivo-pair:abc\n");
  EXPECT_EQ(addr.err, "");  // no session here: not a temporary service
  EXPECT_EQ(Posted(stand_, "POST", "/v1/pairing-ticket"), json::parse(R"({"backend_id":"lan"})"));
  RouteJson("GET /v1/sync-backends", json::array({{{"id", "lan"}, {"pairing", true}}}));
  EXPECT_EQ(json::parse(stand_.Run("device backends", {}).out)[0]["id"], "lan");  // piped: JSON
  EXPECT_EQ(stand_.Run("device backends", {"-json"}).code, 2);
}

TEST_F(DeviceCmd, ApproveRenameRemoveReject) {
  // P1 carries what an approval needs. P0 has revision 0, which does not count as valid, so it is
  // there to be refused.
  RouteJson("GET /v1/pending", json::array({{{"id", "P1"}, {"revision", 3}, {"bindings", {{{"id", "b1"}, {"revision", 1}}}}},
                                            {{"id", "P0"}, {"revision", 0}}}));
  RouteJson("POST /v1/pending/P1/approve", {{"id", "P1"}, {"name", "phone"}});
  StdinFrom in("");
  auto ok = stand_.Run("device approve", {"P1", "AB CD"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "approved phone (P1) on this device. Both devices must approve before they can connect.\n");
  // The user types only the id and the fingerprint. Revision and bindings are copied from the
  // pending list fetched just before, which ties the approval to the state that was read.
  EXPECT_EQ(Posted(stand_, "POST", "/v1/pending/P1/approve"),
            json::parse(R"({"fingerprint":"AB CD","revision":3,"bindings":[{"id":"b1","revision":1}]})"));
  const std::string none =
      "error: no pending request for this ID on this device; run `kivo device list` and use the ID under \"Waiting "
      "for your approval\" (approve any request on the other device there)\n";
  // A request with revision 0 gets the same answer as an id that is not in the list at all.
  EXPECT_EQ(stand_.Run("device approve", {"P0", "x"}).err, none);
  EXPECT_EQ(stand_.Run("device approve", {"NOPE", "x"}).err, none);
  // Without a fingerprint the command would need to ask, but stdin is no terminal here. It ends
  // with the usage text and exit code 1, unlike the usage errors elsewhere that give 2.
  auto usage = stand_.Run("device approve", {"P1"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_TRUE(usage.err.starts_with("error: usage: kivo device approve [request-id] ['<verified fingerprint>']\n"));

  // "old" is resolved by name to L1, and the message then shows the id. Revision 0 stops the
  // rename there; L2 with revision 4 can go on.
  stand_.fake.status["peers"] = json::parse(R"([{"id":"L1","name":"old","revision":0},{"id":"L2","name":"two","revision":4}])");
  EXPECT_EQ(stand_.Run("device rename", {"old", "new"}).err, "error: device \"L1\" has no valid revision\n");
  // A new name and --clear exclude each other.
  EXPECT_EQ(stand_.Run("device rename", {"L2", "a", "--clear"}).code, 2);
  RouteJson("PATCH /v1/peers/L2", {{"id", "L2"}, {"name", "New Name"}});
  // The first word picks the device, here by name, and the remaining words are joined with single
  // spaces into the new name. Quotes are therefore not needed for "New Name".
  auto renamed = stand_.Run("device rename", {"two", "New", "Name"});
  EXPECT_EQ(renamed.out, "renamed L2 -> New Name\n");
  EXPECT_EQ(Posted(stand_, "PATCH", "/v1/peers/L2"), json::parse(R"({"revision":4,"name":"New Name"})"));

  RouteJson("DELETE /v1/peers/L2", {{"ok", true}});
  EXPECT_EQ(stand_.Run("device remove", {"L2"}).out, "removed\n");
  EXPECT_EQ(stand_.Run("device remove", {}).code, 2);
  EXPECT_EQ(stand_.Run("device reject", {}).err, "error: usage: kivo device reject <request-id>\n");
  // Ids that would change the route are refused before anything is sent.
  EXPECT_EQ(stand_.Run("device remove", {".."}).code, 1);
}

TEST_F(DeviceCmd, Suggestions) {
  // C1 is both ignored and requested, C2 is only requested. The listing shows one mark per line
  // and "ignored" wins, so C1 does not also get "[pairing requested]".
  RouteJson("GET /v1/candidates", json::array({{{"id", "C1"}, {"name", "tab"}, {"backend_id", "lan"},
                                                {"introduced_by", {"a", "b"}}, {"ignored", true}, {"requested", true}},
                                               {{"id", "C2"}, {"name", "pc"}, {"backend_id", "lan"},
                                                {"introduced_by", {"a"}}, {"requested", true}}}));
  auto list = stand_.Run("device suggest", {});
  EXPECT_EQ(list.out, "C1  tab  via a, b (lan)  [ignored]\nC2  pc  via a (lan)  [pairing requested]\n");
  EXPECT_TRUE(json::parse(stand_.Run("device suggest", {"--json"}).out).is_array());
  EXPECT_EQ(stand_.Run("device suggest-pair", {"C1"}).err, "error: usage: kivo device suggest pair <id> <backend-id>\n");
  RouteJson("POST /v1/candidates/C1/ignore", {{"ok", true}});
  // Restoring has no route of its own: it posts to the ignore route with the flag set to false.
  EXPECT_EQ(stand_.Run("device suggest-restore", {"C1"}).out, "ok\n");
  EXPECT_EQ(Posted(stand_, "POST", "/v1/candidates/C1/ignore"), json::parse(R"({"ignored":false})"));
  EXPECT_EQ(stand_.Run("device suggest", {"zap"}).code, 2);
}

TEST_F(DeviceCmd, SyncPaths) {
  // The cases pin the order of the checks. A bad revision is reported before an unknown action:
  // "zap" with "0" complains about the revision, and only with "2" about the action. In the same
  // way a bad direction is reported before an unknown flag, so "--zip sideways" names the
  // direction and "--zip disabled" names the flag.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"pause", "b1"}, "usage: kivo device path pause|resume|remove|policy BINDING_ID REVISION [--text DIR] [--images DIR] [--files DIR]"},
      {{"zap", "b1", "0"}, "positive binding revision required"},
      {{"pause", "b1", "x"}, "positive binding revision required"},
      {{"zap", "b1", "2"}, "unknown binding action"},
      {{"pause", "b1", "2", "x"}, "usage: kivo device path pause|resume|remove BINDING_ID REVISION"},
      {{"policy", "b1", "2"}, "usage: kivo device path policy BINDING_ID REVISION [--text DIR] [--images DIR] [--files DIR]"},
      {{"policy", "b1", "2", "--text"}, "missing direction value (bidirectional|send_only|receive_only|disabled)"},
      {{"policy", "b1", "2", "--zip", "disabled"}, "unknown policy flag \"--zip\""},
      {{"policy", "b1", "2", "--zip", "sideways"},
       "invalid sync direction \"sideways\" (want bidirectional|send_only|receive_only|disabled)"},
  };
  for (const auto& c : cases) {
    auto r = stand_.Run("device path", c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, std::string("error: ") + c.err + "\n");
  }
  // The current policy must be in the status because the command changes one direction and sends
  // the full set. The empty "images" value is there to test the default.
  stand_.fake.status["peers"] = json::parse(
      R"([{"id":"L1","bindings":[{"id":"b1","policy":{"text":"send_only","images":"","files":"bidirectional"}}]}])");
  RouteJson("PATCH /v1/bindings/b1", {{"id", "b1"}});
  auto r = stand_.Run("device path", {"policy", "b1", "2", "--files", "receive_only"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"b1\"}\n");
  // Only "files" was named, so it changes from bidirectional to receive_only. "text" keeps
  // send_only, and the empty "images" is sent as bidirectional.
  EXPECT_EQ(Posted(stand_, "PATCH", "/v1/bindings/b1"),
            json::parse(R"({"revision":2,"policy":{"files":"receive_only","images":"bidirectional","text":"send_only"}})"));
}

TEST_F(DeviceCmd, Channels) {
  RouteJson("POST /v1/channels/pair", {{"id", "CH"}, {"name", "cloud"}});
  {
    // The code is read from standard input, not from the arguments; the trailing newline is not
    // part of it.
    StdinFrom in("123456\n");
    auto r = stand_.Run("channel pair", {"prov"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["id"], "CH");  // piped: JSON
    EXPECT_EQ(Posted(stand_, "POST", "/v1/channels/pair"), json::parse(R"({"backend_id":"prov","code":"123456"})"));
  }
  // Remembers the request count so that the check after the loop can prove a bad code is refused
  // locally, before anything is sent.
  size_t before = stand_.server.Requests().size();
  // Seven digits are refused and not cut to six. The second input has six digits in total, but the
  // spaces between them are not removed, unlike the "123 456" spelling that `device add` takes.
  for (std::string input : {"1234567\n", "   1234  56"}) {
    StdinFrom in(input);
    auto r = stand_.Run("channel pair", {"prov"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: provide the six-digit pairing code on standard input\n");
  }
  EXPECT_EQ(stand_.server.Requests().size(), before);
  StdinFrom none("");
  // With --resume no code is needed, so empty input is fine, and the body carries "resume" in
  // place of "code".
  EXPECT_EQ(stand_.Run("channel pair", {"prov", "--resume"}).code, 0);
  EXPECT_EQ(Posted(stand_, "POST", "/v1/channels/pair"), json::parse(R"({"backend_id":"prov","resume":true})"));
  EXPECT_EQ(stand_.Run("channel pair", {"a", "b"}).code, 2);
  EXPECT_EQ(stand_.Run("channel pair", {"a", "-x"}).code, 2);
  // Channel revisions start at 1; zero is refused as a usage error with exit code 2.
  auto zero = stand_.Run("channel pause", {"CH", "0"});
  EXPECT_EQ(zero.code, 2);
  EXPECT_EQ(zero.err, "error: invalid channel revision\n");
  EXPECT_EQ(stand_.Run("device channel", {"archive", "CH", "3"}).err, "error: expected pause, resume, or remove\n");
  EXPECT_EQ(stand_.Run("device channel", {}).err, "error: usage: kivo channel pause|resume|remove <id> <revision> [--json]\n");
  RouteJson("DELETE /v1/channels/CH", {{"ok", true}});
  EXPECT_EQ(stand_.Run("channel remove", {"CH", "3"}).out, "removed\n");
  EXPECT_EQ(stand_.Run("channel remove", {"CH", "3", "--json"}).out, "{\"id\":\"CH\",\"removed\":true}\n");
  // A DELETE passes the revision in the query, not in a body. Last() sees the --json run, which
  // sent the same request as the plain one.
  EXPECT_EQ(stand_.server.Last().target, "/v1/channels/CH?revision=3");
}

// --- the terminal conversation ---

TEST(PairingCard, FingerprintAndPaths) {
  // Eight groups are split into two rows of four, each indented by two spaces. Two groups stay on
  // one row.
  EXPECT_EQ(FingerprintDisplay("a b c d e f g h", false), "  a b c d\n  e f g h");
  EXPECT_EQ(FingerprintDisplay("abc def", false), "  abc def");
  api::PendingPeer p;
  p.name = "phone";
  p.by_code = true;
  p.fingerprint = "1 2 3 4 5 6 7 8";
  p.bindings = std::vector<api::BindingApproval>{{"b1", 1}, {"b2", 1}};
  // The paths have the same ids as the bindings above, but the card shows their instance_id: "lan"
  // and "relay", not "b1" and "b2".
  p.paths = {json{{"id", "b1"}, {"instance_id", "lan"}, {"state", "pending"}},
             json{{"id", "b2"}, {"instance_id", "relay"}, {"state", "pending"}}};
  EXPECT_EQ(PairingCard(p, false),
            "\n✓ Pairing request from \"phone\" (used pairing code)\n"
            "\n  Fingerprint:\n  1 2 3 4\n  5 6 7 8\n"
            "\n  Paths to approve:\n    lan\n    relay\n\n");
}

TEST(PairingCard, TheOriginSaysHowTheRequestCame) {
  struct Case {
    bool by_code;
    const char* pair_method;
    const char* via;
    const char* want;
  };
  // A request by code with an empty pair_method still reads as "used pairing code". The last two
  // rows have no code, so "via" decides between an introduction and a direct connection.
  const Case cases[] = {
      {true, "code", "", "(used pairing code)"},
      {true, "ticket", "", "(used a pairing ticket)"},
      {true, "", "", "(used pairing code)"},
      {false, "", "laptop", "(introduced by laptop)"},
      {false, "", "", "(connected directly)"},
  };
  for (const Case& c : cases) {
    api::PendingPeer p;
    p.name = "phone", p.by_code = c.by_code, p.pair_method = c.pair_method, p.via = c.via;
    p.fingerprint = "1 2 3 4";
    // The card begins with a newline, so the search starts at index 1 to find the end of the title
    // line. The fingerprint below it is left out of the comparison.
    EXPECT_EQ(PairingCard(p, false).substr(0, PairingCard(p, false).find('\n', 1)),
              std::string("\n✓ Pairing request from \"phone\" ") + c.want);
  }
}

// Which waiting request an invitation takes for the device that used its
// code. A device that was already waiting when the code was made (a removed
// device keeps dialling and waits here) is the joiner once it turns "by
// code" or changes; once the code is used up, the one request by a code is.
TEST(PairingInvite, TheJoinedRequestIsTheOneThatCameByTheCode) {
  const auto req = [](std::string id, bool by_code, int64_t revision) {
    api::PendingPeer p;
    p.id = std::move(id);
    p.by_code = by_code;
    p.revision = revision;
    return p;
  };
  using Noted = std::map<std::string, NotedRequest>;
  // "noted" holds the revision and by-code flag of requests seen when the code was made. Unchanged
  // requests count only once the code is used, and only if there is a single one: two of them give
  // no answer. A request that changed beats them, so in the last row "c", which turned from false
  // to true, wins over the unchanged "b".
  struct Case {
    std::string name;
    Noted noted;
    std::vector<api::PendingPeer> pending;
    bool used;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing waits", {}, {}, false, std::nullopt},
      {"a new request by code", {}, {req("b", true, 1)}, false, "b"},
      {"a new request not by code", {}, {req("b", false, 1)}, true, std::nullopt},
      {"a waiting device joins by the code", {{"b", {1, false}}}, {req("b", true, 1)}, false, "b"},
      {"a waiting device changes", {{"b", {1, true}}}, {req("b", true, 2)}, false, "b"},
      {"an earlier join, code still shown", {{"b", {1, true}}}, {req("b", true, 1)}, false, std::nullopt},
      {"an earlier join, code used up", {{"b", {1, true}}}, {req("b", true, 1)}, true, "b"},
      {"two earlier joins, code used up",
       {{"b", {1, true}}, {"c", {1, true}}},
       {req("b", true, 1), req("c", true, 1)},
       true,
       std::nullopt},
      {"the changed one among others",
       {{"b", {1, true}}, {"c", {1, false}}},
       {req("b", true, 1), req("c", true, 1)},
       true,
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinedRequest(c.noted, c.pending, c.used), c.want);
  }
}

TEST(PairingQr, DrawsOnlyWhereItFits) {
  // With the last argument false nothing is drawn, even though width 0 sets no limit.
  EXPECT_EQ(RenderTerminalQR("123-456", 0, false), "");
  std::string qr = RenderTerminalQR("123-456", 0, true);
  ASSERT_FALSE(qr.empty());
  EXPECT_EQ(std::count(qr.begin(), qr.end(), '\n'), 13);
  std::string first = qr.substr(0, qr.find('\n'));
  EXPECT_TRUE(first.starts_with("  \x1b[30;47m"));
  // The limit is exact: the drawing needs 27 columns. With 26 the result is empty and not a
  // cut-off code, and with 27 it equals the unlimited one.
  EXPECT_EQ(RenderTerminalQR("123-456", 26, true), "");
  EXPECT_EQ(RenderTerminalQR("123-456", 27, true), qr);
}

class Conversation : public DeviceCmd {
 protected:
  void SetUp() override {
    DeviceCmd::SetUp();
    stand_.fake.status["pending"] = json::parse(R"([{"id":"P1","name":"phone","by_code":true,"revision":2,
        "fingerprint":"1 2 3 4 5 6 7 8","bindings":[{"id":"b1","revision":1}],
        "paths":[{"id":"b1","instance_id":"lan","state":"pending","last_active_ms":5}]}])");
    // A small state machine in place of a fixed reply. The counter goes up before the conflict
    // test, so just the first attempt can be refused. Success empties the pending list and adds
    // the peer as authorized and connected, which is what the command needs to see to report a
    // connection.
    Route("POST /v1/pending/P1/approve", [this](const auto&) {
      if (++approvals_ == 1 && conflict_first_) return testing::Refuse(409, "changed", "conflict");
      stand_.fake.status["pending"] = json::array();
      stand_.fake.status["peers"] = json::parse(R"([{"id":"P1","name":"phone",
          "bindings":[{"id":"b1","state":"authorized","connection":"connected"}]}])");
      return testing::JsonR(200, {{"id", "P1"}, {"name", "phone"}});
    });
    RouteJson("POST /v1/pending/P1/reject", {{"ok", true}});
  }
  // Counts the approval requests that reach the service, refused ones included.
  int approvals_ = 0;
  bool conflict_first_ = false;
};

TEST_F(Conversation, ApproveAfterAskingAgain) {
  conflict_first_ = true;
  // Three answers serve two approval attempts: one is turned away with the hint, one meets the 409
  // conflict, and the last approves the request after it is shown again.
  StdinFrom in("approve\nYES\ny\n");
  testing::Captured c;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Called directly because stdin is no terminal here, and the `device approve` command would end
  // in its usage text. The output is therefore captured by hand.
  auto st = RunInteractiveApprove(runtime::Context::Background(), stand_.client, {});
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().Text() << c.err;
  // Only the result goes to stdout; the questions and hints are on stderr, so stdout stays usable
  // in a pipe.
  EXPECT_EQ(c.out, "approved: connected to phone (P1)\n");
  EXPECT_NE(c.err.find("Enter y to approve, r to reject, or n to decide later.\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Pairing request changed. Review it again.\n"), std::string::npos);
  EXPECT_EQ(approvals_, 2);
  EXPECT_EQ(Posted(stand_, "POST", "/v1/pending/P1/approve"),
            json::parse(R"({"fingerprint":"1 2 3 4 5 6 7 8","revision":2,"bindings":[{"id":"b1","revision":1}]})"));
}

TEST_F(Conversation, LaterRejectAndEndOfInput) {
  // A blank line takes the default "n" and leaves the request waiting, with code 4. Rejecting is a
  // finished decision, so it gives 0. A "y" without a newline counts as end of input and must not
  // approve anything. When input ends, a newline is added after the open prompt, hence the "\n"
  // tails.
  struct Case {
    std::string input;
    int code;
    std::string out;
    std::string err_tail;
  } cases[] = {{"\n", 4, "", ""},
               {"reject\n", 0, "rejected phone (P1)\n", ""},
               {"", 4, "", "\n"},
               {"y", 4, "", "\n"}};
  for (const auto& c : cases) {
    StdinFrom in(c.input);
    auto r = stand_.Run("device approve", {"P1"});  // stdin is no terminal: straight to the usage error
    EXPECT_EQ(r.code, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = RunInteractiveApprove(runtime::Context::Background(), stand_.client, {"P1"});
    std::fflush(stderr);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Turns the direct result into exit codes: 4 for a pairing left undecided, 1 for other errors.
    int code = st ? 0 : IsIncomplete(st.error()) ? 4 : 1;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "pairing cancelled before local approval");
    }
    EXPECT_EQ(code, c.code) << c.input;
    EXPECT_EQ(out, c.out) << c.input;
    EXPECT_TRUE(err.ends_with("(default: n): " + c.err_tail)) << err;
  }
  EXPECT_EQ(approvals_, 0);
}

TEST(PromptChoice, DefaultsHintsAndCancel) {
  auto ctx = runtime::Context::Background();
  // "4" is not on offer, so the hint appears and "2" is read next. Without a default a blank line
  // asks again until "3" comes. "q" cancels in upper case too, and end of input cancels even
  // though a default is set.
  struct Case {
    std::string input;
    std::string def;
    std::string want;  // "" means cancelled
  } cases[] = {{"\n", "1", "1"}, {"4\n2\n", "1", "2"}, {"\n3\n", "", "3"}, {"Q\n", "1", ""}, {"", "1", ""}};
  for (const auto& c : cases) {
    StdinFrom in(c.input);
    ::testing::internal::CaptureStderr();
    auto r = PromptChoice(ctx, "Choice [1]: ", {"1", "2", "3"}, c.def);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().Text(), "pairing cancelled");
    } else {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, c.want);
    }
    if (c.input == "4\n2\n") {
      EXPECT_NE(err.find("Enter one of [1/2/3] or q to cancel.\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

// A temporary service: the code shown without a terminal is held, and how
// the hold ends decides the exit code.
class TemporaryService : public DeviceCmd {
 protected:
  void SetUp() override {
    DeviceCmd::SetUp();
    // The setting lives outside the fixture and would carry over into later tests in the same
    // process, so TearDown clears it again with nullopt.
    SetServiceTemporaryForTesting(true);
  }
  void TearDown() override { SetServiceTemporaryForTesting(std::nullopt); }
};

TEST_F(TemporaryService, AnExpiredOrReplacedCodeIsNotASuccess) {
  // The expiry lies five seconds in the past while the service still reports the same code, so
  // time alone ends the hold and the test does not have to wait.
  RouteJson("POST /v1/code", {{"code", "123-456"}, {"expires_at_ms", NowUnixMs() - 5000}});
  RouteJson("GET /v1/code", {{"code", "123-456"}});
  StdinFrom in("");
  auto expired = stand_.Run("pair", {});
  EXPECT_EQ(expired.code, 4);
  EXPECT_TRUE(expired.err.starts_with("Keep this command running until the other device joins or the code expires at "))
      << expired.err;
  EXPECT_TRUE(expired.err.ends_with("error: pairing code expired\n")) << expired.err;

  // Now the code is valid for another minute, but the service reports a different one. That ends
  // the hold early, also with code 4.
  RouteJson("POST /v1/code", {{"code", "123-456"}, {"expires_at_ms", NowUnixMs() + 60000}});
  RouteJson("GET /v1/code", {{"code", "999-999"}});
  auto replaced = stand_.Run("pair", {});
  EXPECT_EQ(replaced.code, 4);
  EXPECT_TRUE(replaced.err.ends_with("error: pairing code was replaced or cancelled\n")) << replaced.err;

  // An empty code together with a waiting request marked by_code means the code was used by a
  // device. That is the outcome that gives exit code 0.
  RouteJson("GET /v1/code", {{"code", ""}});
  stand_.fake.status["pending"] = json::array({{{"id", "P9"}, {"name", "tab"}, {"by_code", true}}});
  auto used = stand_.Run("pair", {});
  EXPECT_EQ(used.code, 0) << used.err;
}

TEST_F(TemporaryService, ANonInteractiveJoinWaitsForTheConnection) {
  RouteJson("POST /v1/join", {{"id", "PEER"}, {"name", "laptop"}, {"awaiting_approval", true}, {"fingerprint", "f"}});
  // The peer is connected from the start, so the wait of up to two minutes ends without running
  // its full time.
  stand_.fake.status["peers"] = json::array({{{"id", "PEER"}, {"name", "laptop"}, {"connected", true}}});
  StdinFrom in("");
  auto r = stand_.Run("device add", {"123456"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("approved: connected to laptop (PEER)\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("Waiting up to 2m0s to connect to laptop. Please keep this command running.\n"));

  // The peer is now in neither the peers nor the pending list. The wait gives up with code 4
  // instead of running until the time limit.
  stand_.fake.status["peers"] = json::array();
  auto gone = stand_.Run("device add", {"123456"});
  EXPECT_EQ(gone.code, 4);
  EXPECT_TRUE(gone.err.ends_with("error: the pairing request was removed or replaced\n")) << gone.err;
}

TEST_F(TemporaryService, AnUnfinishedSendNamesTheStoppingService) {
  // For a temporary service the text leaves out the submission id "R", and with it the query
  // command that the running service's text offers.
  EXPECT_EQ(SendIncomplete("timeout", "R").error().Text(),
            "committed locally; send timeout; the temporary service is stopping, so queued work and referenced files "
            "stay in use until this command exits");
  SetServiceTemporaryForTesting(false);
  EXPECT_EQ(SendIncomplete("interrupted", "R").error().Text(),
            "committed locally; send interrupted; the running service keeps sending (query: kivo dev submission R)");
  // The reason "none" means nothing is left to wait for, so the result is a success and not an
  // error.
  EXPECT_TRUE(SendIncomplete("none", "R").has_value());
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

TEST_F(TemporaryService, ALogOverrideIsHeldUntilItIsReset) {
  int64_t expires = NowUnixMs() + 60000;
  Route("PUT /v1/diagnostics/log-level", [expires](const auto&) {
    return testing::JsonR(200, {{"local", {{"effective_level", "debug"}, {"expires_at_ms", expires}}}});
  });
  // The reply to the PUT has an expiry a minute away, but this later read shows the level back at
  // "info" with no expiry. That tells the hold that the override is gone, so the command returns
  // without waiting out the minute.
  RouteJson("GET /v1/diagnostics/log-level", {{"local", {{"effective_level", "info"}, {"expires_at_ms", nullptr}}}});
  auto r = stand_.Run("dev logs level", {"debug", "--for", "60s"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Stdout carries the reply to the change, "debug", and not the "info" read later during the
  // hold.
  EXPECT_EQ(json::parse(r.out)["local"]["effective_level"], "debug");
  EXPECT_TRUE(r.err.starts_with("keeping the temporary service running until ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" for this local log override (Ctrl+C to stop).\n")) << r.err;
  SetServiceTemporaryForTesting(false);
  // With a service that keeps running there is nothing to hold open, so the same command prints no
  // notice on stderr.
  EXPECT_EQ(stand_.Run("dev logs level", {"debug", "--for", "60s"}).err, "");
}

}  // namespace
}  // namespace kivo::cli
