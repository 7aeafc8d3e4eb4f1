#include "app/desktop/internal/appupdates/registration.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/localapi/testserver/test_server.h"

namespace kivo::appupdates {
namespace {

TEST(RegistrationTest, RegistersTheIdentityAndReadsThePreferencesBack) {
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
  auto reg = server.Last();
  EXPECT_EQ(reg.Line(), "POST /v1/desktop/update/register");
  EXPECT_NE(reg.body.find("\"current_version\":\"2.4.0-build.6\""), std::string::npos) << reg.body;
  EXPECT_NE(reg.body.find("\"public_key\":\"KEY\""), std::string::npos) << reg.body;

  UpdateStatus base{true, "direct", false, false, ""};
  UpdateStatus got = DesktopUpdateStatusOf(bg, client, base);
  EXPECT_EQ(got, (UpdateStatus{true, "direct", true, true, "2.5.0-build.9"}));
  down = true;
  EXPECT_EQ(DesktopUpdateStatusOf(bg, client, base), base) << "the fallback when the service does not answer";
  RegisterDesktopUpdate(bg, client, Identity{"2.4.0-build.6", "KEY"});  // a failure is dropped
}

}  // namespace
}  // namespace kivo::appupdates
