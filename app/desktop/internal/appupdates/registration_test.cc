/*
 * Runs the registration functions against a test server that answers by request target and records
 * what it receives. Atomics captured by the handlers are changed between calls, which turns an
 * answering server into a refusing one under the same client. The checks look at the returned
 * status and at the recorded requests; decoding and JSON output are tested without a server.
 */
#include "app/desktop/internal/appupdates/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/localapi/testserver/test_server.h"

namespace kivo::appupdates {
namespace {

TEST(RegistrationTest, RegistersTheIdentityAndReadsThePreferencesBack) {
  // Once true, the handler answers 503 whatever the target.
  std::atomic<bool> down{false};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    if (down) return api::testing::JsonReply(503, R"({"error":"busy"})");
    if (r.target == "/v1/desktop/update/register") {
      return api::testing::JsonReply(200, R"({"auto_check_update":true,"auto_download_update":false})");
    }
    return api::testing::JsonReply(
        200, R"({"auto_check_update":true,"auto_download_update":true,"available_version":"2.5.0-build.9"})");
  });
  api::Client client(server.path());
  auto bg = runtime::Context::Background();
  RegisterDesktopUpdate(bg, client, Identity{"2.4.0-build.6", "KEY"});
  // RegisterDesktopUpdate returns nothing, so the recorded request is what shows that the identity
  // was sent.
  auto reg = server.Last();
  EXPECT_EQ(reg.Line(), "POST /v1/desktop/update/register");
  EXPECT_NE(reg.body.find("\"current_version\":\"2.4.0-build.6\""), std::string::npos) << reg.body;
  EXPECT_NE(reg.body.find("\"public_key\":\"KEY\""), std::string::npos) << reg.body;

  // Both flags start false and the version empty, so each value in the server's reply shows up as
  // a change. The reply carries no owner or support, so those two must come from here.
  UpdateStatus base{true, "direct", false, false, ""};
  UpdateStatus got = DesktopUpdateStatusOf(bg, client, base);
  EXPECT_EQ(got, (UpdateStatus{true, "direct", true, true, "2.5.0-build.9"}));
  down = true;
  EXPECT_EQ(DesktopUpdateStatusOf(bg, client, base), base) << "the fallback when the service does not answer";
  RegisterDesktopUpdate(bg, client, Identity{"2.4.0-build.6", "KEY"});  // a failure is dropped
}

TEST(RegistrationTest, UpdatePrefsPayloadsDecodeStrictly) {
  struct Case {
    const char* payload;  // nullptr: no payload
    // nullopt means that the payload must be refused; a request with empty fields means that it is
    // accepted and changes nothing.
    std::optional<UpdatePrefsRequest> want;
  };
  const Case cases[] = {
      {nullptr, UpdatePrefsRequest{}},
      {"null", UpdatePrefsRequest{}},
      {"{}", UpdatePrefsRequest{}},
      {R"({"auto_check_update":true})", UpdatePrefsRequest{true, std::nullopt}},
      {R"({"auto_download_update":false})", UpdatePrefsRequest{std::nullopt, false}},
      {R"({"auto_check_update":false,"auto_download_update":true,"other":1})", UpdatePrefsRequest{false, true}},
      {R"({"auto_check_update":null})", UpdatePrefsRequest{}},
      {R"({"auto_check_update":"true"})", std::nullopt},
      {R"({"auto_download_update":1})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"("on")", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<nlohmann::json> p;
    // A nullptr row leaves p empty while the text "null" parses to a JSON null, so both halves of
    // the decoder's first test are reached.
    if (c.payload != nullptr) p = nlohmann::json::parse(c.payload);
    auto got = DecodeUpdatePrefsRequest(p);
    const std::string name = c.payload ? c.payload : "(none)";
    if (!c.want) {
      EXPECT_FALSE(got) << name;
      continue;
    }
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << name;
  }
}

// Takes SetDesktopUpdatePrefs through its outcomes in turn: not supported, saved, refused with a
// re-read, and no server at all.
TEST(RegistrationTest, UpdatePrefsReachTheBrokerOnlyWhereTheInstallationUpdatesItself) {
  std::atomic<int> prefs_status{200};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    if (r.target == "/v1/desktop/update/preferences") {
      if (prefs_status != 200)
        return api::testing::JsonReply(prefs_status, R"({"error":"cannot save update preferences"})");
      return api::testing::JsonReply(
          200, R"({"auto_check_update":false,"auto_download_update":true,"available_version":"2.5.0-build.9"})");
    }
    // Answers the status re-read. Its flags, true and false, are the reverse of those in the save
    // reply, so a result shows which of the two answers it came from.
    return api::testing::JsonReply(200, R"({"auto_check_update":true,"auto_download_update":false})");
  });
  api::Client client(server.path());
  auto bg = runtime::Context::Background();

  // No in-app updates: the status as it is, and the service is not asked.
  const UpdateStatus managed{false, "flatpak", true, false, ""};
  EXPECT_EQ(SetDesktopUpdatePrefs(bg, client, managed, UpdatePrefsRequest{false, std::nullopt}), managed);
  // The equal status alone would not prove that nothing was sent; the empty record does.
  EXPECT_TRUE(server.Requests().empty());

  // Only the value given travels; the answer's flags and version are taken,
  // the owner and support stay.
  const UpdateStatus direct{true, "direct", true, false, ""};
  EXPECT_EQ(SetDesktopUpdatePrefs(bg, client, direct, UpdatePrefsRequest{std::nullopt, true}),
            (UpdateStatus{true, "direct", false, true, "2.5.0-build.9"}));
  auto sent = server.Last();
  EXPECT_EQ(sent.Line(), "POST /v1/desktop/update/preferences");
  // Comparing parsed values ignores spacing, and still fails if the value left out were sent as
  // null.
  EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json::parse(R"({"auto_download_update":true})")) << sent.body;

  // A refused save shows what the service really keeps, not the wish.
  prefs_status = 500;
  // The held flags are false and true, the wish is false and false, and the expected true and
  // false match only the status reply.
  EXPECT_EQ(SetDesktopUpdatePrefs(bg, client, UpdateStatus{true, "direct", false, true, ""},
                                  UpdatePrefsRequest{false, false}),
            (UpdateStatus{true, "direct", true, false, ""}));
  EXPECT_EQ(server.Last().Line(), "GET /v1/desktop/update/status");

  // No service at all: the status as the helper held it.
  api::Client gone(server.path() + ".gone");
  // The save and the re-read both fail here, so `direct` must pass through both functions
  // untouched.
  EXPECT_EQ(SetDesktopUpdatePrefs(bg, gone, direct, UpdatePrefsRequest{false, std::nullopt}), direct);
}

TEST(RegistrationTest, UpdateStatusRecordLeavesAnEmptyVersionOut) {
  // Comparing the text pins the order of the keys as well as their values.
  EXPECT_EQ(UpdateStatusJson(UpdateStatus{true, "direct", true, false, ""}).dump(),
            R"({"supported":true,"owner":"direct","auto_check_update":true,"auto_download_update":false})");
  // False flags and an empty owner are still written; an empty version is the one thing dropped.
  EXPECT_EQ(
      UpdateStatusJson(UpdateStatus{false, "", false, true, "2.5.0-build.9"}).dump(),
      R"({"supported":false,"owner":"","auto_check_update":false,"auto_download_update":true,"available_version":"2.5.0-build.9"})");
}

}  // namespace
}  // namespace kivo::appupdates
