// The Action Cue routes against the built kivod on a temporary profile,
// with the developer route switched on by KIVO_DEV_CUE=1: the slot's
// limits and the quick-open actions' refusals as the desktop sees them.
#include <gtest/gtest.h>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;
using Json = nlohmann::json;
using Ctx = runtime::Context;

// A reason is filled in only for a refusal, and a body only for a success.
struct Reply {
  int64_t status = 0;
  std::string reason, message;
  Json body;
};

// Turns the three outcomes of a request into one Reply: 200 with the parsed body (null if the
// answer was empty), the refusal's own status and reason, or -1 when the error is not a refusal.
// The message is the error's text in both failing cases.
Reply Do(api::Client& c, std::string_view method, const std::string& path, const std::optional<std::string>& body) {
  auto r = c.DoWithStatus(Ctx::Background(), method, path, body, true, 200);
  if (r) return {200, "", "", r->empty() ? Json() : Json::parse(*r)};
  auto refusal = api::AsRefusal(r.error());
  if (!refusal) return {-1, "", r.error().Text(), nullptr};
  return {refusal->status, refusal->reason, r.error().Text(), nullptr};
}

// The kind follows from the key's prefix: "host.open/url" becomes a host_open action, "a/1" a
// plugin_action.
Json Action(const std::string& key) {
  return {{"key", key}, {"kind", key.starts_with("host.open/") ? "host_open" : "plugin_action"},
          {"title", key}, {"icon", "link"}};
}

// Publishes a developer slot for `text` with `keys`; its cue id.
std::string DevSlot(api::Client& c, const std::string& text, const std::vector<std::string>& keys) {
  // Starts as an explicit array so that an empty `keys` is sent as [] and not as null.
  Json actions = Json::array();
  for (const auto& k : keys) actions.push_back(Action(k));
  auto r = Do(c, "POST", "/v1/dev/cue", Json{{"text", text}, {"actions", actions}}.dump());
  EXPECT_EQ(r.status, 200) << r.message;
  // A failed publication is recorded but does not end the test; the caller gets "" and must check
  // it if it needs the id.
  return r.status == 200 ? r.body["slot"]["cue_id"].get<std::string>() : "";
}

TEST(KivodCueProcess, TheDeveloperRouteExistsOnlyWhenAskedFor) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  api::Client client(sock);
  // Any outcome but success passes here. The next request shows that the service itself is
  // answering, and that a cue without a slot is an empty object.
  EXPECT_NE(Do(client, "POST", "/v1/dev/cue", "{}").status, 200);
  auto cue = Do(client, "GET", "/v1/cue", std::nullopt);
  ASSERT_EQ(cue.status, 200) << cue.message;
  EXPECT_EQ(cue.body, Json::object());
}

TEST(KivodCueProcess, SlotLimitsTriggersAndQuickOpenRefusals) {
  TestDir home;
  Kivod k(home, {}, {{"KIVO_DEV_CUE", "1"}});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  api::Client client(sock);

  // The order of the keys matters: a trigger that names no action takes the first one, here
  // host.open/url.
  const std::string id = DevSlot(client, "see https://example.org/x.", {"host.open/url", "host.open/app"});
  ASSERT_FALSE(id.empty()) << k.Stderr();
  auto cue = Do(client, "GET", "/v1/cue", std::nullopt);
  ASSERT_EQ(cue.status, 200);
  EXPECT_EQ(cue.body["slot"]["cue_id"], id);
  EXPECT_EQ(cue.body["slot"]["actions"].size(), 2u);
  // Kept to compare with the expiry after the keepalive below.
  const int64_t expires = cue.body["slot"]["expires_at_ms"];

  // Refusals of the trigger's body and of what is not in the slot; the
  // slot stays.
  struct Case {
    std::string body;
    std::string message;
  };
  // In order: an overlong id of 129 characters, a key that this slot does not hold (it has only
  // url and app), an unknown field, and a second JSON value after the first.
  const Case cases[] = {
      {R"({"request_id":")" + std::string(129, 'r') + R"("})", "request_id too long"},
      {R"({"action_key":"host.open/file"})", "action_key not in active cue"},
      {R"({"colour":"red"})", "invalid cue trigger request"},
      {R"({} {})", "trailing data in cue trigger request"},
  };
  for (const auto& c : cases) {
    auto r = Do(client, "POST", "/v1/cue/trigger", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
  }
  // Also shows that the four refusals left the slot in place, since the answer still carries it.
  // The expiry may stay equal but must not move back.
  auto keep = Do(client, "POST", "/v1/cue/" + id + "/keepalive", std::nullopt);
  ASSERT_EQ(keep.status, 200);
  EXPECT_GE(keep.body["slot"]["expires_at_ms"].get<int64_t>(), expires);
  // Do gives a null body for a refusal, so equality with an empty object also proves that an
  // unknown id is answered with 200.
  EXPECT_EQ(Do(client, "POST", "/v1/cue/unknown/keepalive", std::nullopt).body, Json::object());
  // A trigger meant for another cue is no error: it answers 200, triggers nothing and leaves the
  // slot for the request that follows.
  auto other = Do(client, "POST", "/v1/cue/trigger", R"({"cue_id":"another"})");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.body["triggered"], false);

  // An application link is switched off unless the user turned it on.
  auto app = Do(client, "POST", "/v1/cue/trigger", R"({"action_key":"host.open/app"})");
  // This trigger had to name its key, because host.open/app is second in the slot. Unlike the
  // malformed bodies above, a refusal at this stage uses the slot up.
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(app.reason, "unsupported");
  EXPECT_EQ(app.message, "host quick open action is disabled");
  // Consumed by that trigger.
  EXPECT_EQ(Do(client, "GET", "/v1/cue", std::nullopt).body, Json::object());

  // The first action runs by default; the service answers an effect and
  // opens nothing itself.
  DevSlot(client, "see https://example.org/x.", {"host.open/url"});
  auto url = Do(client, "POST", "/v1/cue/trigger", "{}");
  ASSERT_EQ(url.status, 200) << url.message;
  EXPECT_EQ(url.body["triggered"], true);
  EXPECT_EQ(url.body["result"]["host_open"], (Json{{"target", "uri"}, {"value", "https://example.org/x"}}));

  struct Refusal {
    std::string text, key;
    std::string reason, message;
  };
  // The second text does hold something shaped like a URI, but its scheme is not accepted, so it
  // is refused just as if there were no link.
  const Refusal refusals[] = {
      {"no link here", "host.open/url", "invalid_argument", "no valid URL in history item"},
      {"javascript:alert(1)", "host.open/url", "invalid_argument", "no valid URL in history item"},
      {"a received file", "host.open/file", "unavailable", "source file or directory is not available on disk"},
  };
  for (const auto& r : refusals) {
    // Each case publishes its own slot, as the trigger of the case before may have consumed the
    // last one.
    DevSlot(client, r.text, {r.key});
    auto got = Do(client, "POST", "/v1/cue/trigger", "{}");
    EXPECT_EQ(got.status, 400) << r.text;
    EXPECT_EQ(got.reason, r.reason) << r.text;
    EXPECT_EQ(got.message, r.message) << r.text;
  }

  // The developer may publish more than three; dismissing ends the slot.
  const std::string many = DevSlot(client, "x", {"a/1", "a/2", "a/3", "a/4"});
  EXPECT_EQ(Do(client, "GET", "/v1/cue", std::nullopt).body["slot"]["actions"].size(), 4u);
  auto dismissed = Do(client, "POST", "/v1/cue/" + many + "/dismiss", std::nullopt);
  EXPECT_EQ(dismissed.body, (Json{{"ok", true}}));
  EXPECT_EQ(Do(client, "GET", "/v1/cue", std::nullopt).body, Json::object());
  // Here `actions` is a number where an array belongs, and the request is refused as a whole.
  EXPECT_EQ(Do(client, "POST", "/v1/dev/cue", R"({"actions":7})").message, "invalid dev cue request");
}

}  // namespace
}  // namespace kivo::kivod
