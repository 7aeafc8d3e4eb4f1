/*
 * Sends plug-in requests to a local server backed by a node with fixed answers, and compares
 * statuses and whole reply bodies. A table covers refused bodies, node failures and plain
 * successes. A second loop reads back from the node which refresh flag the marketplace query
 * became. Both loops share one node and one server.
 */
#include "app/service/internal/server/server_testutil_test.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

class PluginNode : public testing::TestNode {
 public:
  PluginNode() {
    offered = {OptionalSet::kPlugins, OptionalSet::kCreatePluginInstance, OptionalSet::kPluginMarketplace,
               OptionalSet::kInstallPlugin, OptionalSet::kUninstallPlugin};
  }
  // Keeps the flag of the latest marketplace call only, so it has to be read before the next
  // request.
  bool last_refresh = false;
  // The code and text come back joined as "busy: scan", with "busy" as the reason. The table
  // expects 500 here but 400 for the installer's "busy", so the status depends on the route, not
  // on the code.
  Result<nlohmann::json> Plugins(const Ctx&) override { return Fail(Error::Coded("busy", "scan")); }
  Result<nlohmann::json> PluginMarketplace(const Ctx&, bool refresh) override {
    last_refresh = refresh;
    return nlohmann::json{{"plugins", nlohmann::json::array()}};
  }
  Result<nlohmann::json> InstallPlugin(const Ctx&, const nlohmann::json&) override {
    return Fail(Error::Coded("busy", "installer"));
  }
  // Echoes the id, so a reply of {"id":"p2"} shows that the request's own id reached the node.
  Result<nlohmann::json> CreatePluginInstance(const Ctx&, const nlohmann::json& r) override {
    return nlohmann::json{{"id", r.value("id", "")}};
  }
  kivo::Status UninstallPlugin(const Ctx&, const std::string&) override { return Ok(); }
};

TEST(Plugins, BodiesSetsAndFallbacks) {
  PluginNode node;
  LocalServer srv(node);
  struct Case {
    std::string method, target, body;
    int status;
    // Written without the newline that ends each reply; the comparison adds it.
    std::string body_out;
  } cases[] = {
      {"POST", "/v1/plugin-instances", R"({"id":"p2","implementation_id":"p"})", 400,
       R"({"error":"invalid instance request","reason":"invalid_argument"})"},
      {"POST", "/v1/plugin-instances", R"({"id":"p2","revision":""})", 400,
       R"({"error":"invalid instance request","reason":"invalid_argument"})"},
      {"POST", "/v1/plugin-instances", R"({"id":"p2","revision":"r1"})", 200, R"({"id":"p2"})"},
      {"POST", "/v1/plugins/install", R"({"repository":"x"}{"repository":"y"})", 400,
       R"({"error":"invalid plugin install request","reason":"invalid_argument"})"},
      {"POST", "/v1/plugins/install", R"({"repository":""})", 400,
       R"({"error":"invalid plugin install request","reason":"invalid_argument"})"},
      {"POST", "/v1/plugins/install", R"({"repository":"r"})", 400, R"({"error":"busy: installer","reason":"busy"})"},
      {"GET", "/v1/plugins", "", 500, R"({"error":"busy: scan","reason":"busy"})"},
      {"DELETE", "/v1/plugins/p1", "", 200, R"({"ok":true})"},
      {"POST", "/v1/plugins/p1/start", "", 400,
       R"({"error":"live plugin startup unavailable","reason":"unsupported"})"},
      {"PUT", "/v1/plugins/p1/settings", R"({"revision":"r"})", 400,
       R"({"error":"invalid plugin settings request","reason":"invalid_argument"})"},
  };
  for (const auto& c : cases) {
    auto r = Do(srv.path(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.body_out + "\n") << c.target << " " << c.body;
  }
  // An unknown value such as "yes" still gets 200 and counts as false. The empty query comes after
  // a true, so it passes only if the handler hands over false afresh.
  for (auto [q, want] : {std::pair{"?refresh=yes", false}, std::pair{"?refresh=1", true},
                         std::pair{"?refresh=true", true}, std::pair{"", false}}) {
    EXPECT_EQ(Do(srv.path(), "GET", std::string("/v1/plugins/marketplace") + q).status, 200);
    EXPECT_EQ(node.last_refresh, want) << q;
  }
}

}  // namespace
}  // namespace kivo::server
