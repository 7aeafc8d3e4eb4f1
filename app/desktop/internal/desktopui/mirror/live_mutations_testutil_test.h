// The local API stand-in of the mutation and action tests: the mirror's
// fake service (which still logs, holds and refuses every request) with
// the routes that change data answered here: copies, tag edits, deletes,
// the configuration file (read and saved as text under its digest, like
// the service), pairing codes and tickets, plug-in actions and content.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <mutex>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/revorir/toast.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"

namespace kivo::desktopui::testing {

// Each request passes through the fake first and is answered here only if mine() claims its
// target. The configuration has no copy in memory: the file at path_ holds it, and its SHA-256 is
// the revision. mu_ guards the fields the setters change; path_ is const, so path() takes no lock.
class MutatingService : public api::Transport {
 public:
  MutatingService(std::shared_ptr<FakeService> fake, std::string configPath)
      : fake_(std::move(fake)), path_(std::move(configPath)) {}

  void SetLocalApplied(bool v) { std::lock_guard l(mu_); localApplied_ = v; }
  void SetApplyError(std::string e) { std::lock_guard l(mu_); applyError_ = std::move(e); }
  void SetCodeExpiry(int64_t ms) { std::lock_guard l(mu_); codeExpiry_ = ms; }
  void SetActionReply(json j) { std::lock_guard l(mu_); actionReply_ = std::move(j); }
  void SetContent(std::string body) { std::lock_guard l(mu_); content_ = std::move(body); }
  const std::string& path() const { return path_; }

  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    // Logged, held and refused by the fake first.
    auto r = fake_->RoundTrip(ctx, req);
    // A failed call, or a status such as a 503 refusal, goes back as the fake gave it, so refusals
    // work on these routes too. A 404 is let through because it may only mean that the fake lacks
    // the route.
    if (!r || !mine(req) || ((*r)->status() != 200 && (*r)->status() != 404)) return r;
    return answer(req);
  }

 private:
  static Result<std::unique_ptr<api::Response>> reply(int status, const json& j) { return CannedJson(status, j); }

  static bool mine(const api::Request& req) {
    const std::string& t = req.target;
    if (t == "/v1/config" || t == "/v1/code" || t == "/v1/pairing-ticket") return true;
    // rfind with position 0 is a prefix test. Searches and the tag list sit under the same prefix
    // as the items, so they are excluded before the item rule below and stay with the fake.
    if (t.rfind("/v1/history/", 0) != 0 || t.rfind("/v1/history/search", 0) == 0 || t == "/v1/history/tags") {
      return false;
    }
    // DELETE /v1/history/h1 and GET /v1/history/h1/content are answered here; a plain GET
    // /v1/history/h1 keeps the fake's reply.
    return req.method != "GET" || t.find("/content") != std::string::npos;
  }

  // Called with mu_ held, since it reads applyError_. The file is read anew for each reply, so an
  // edit made straight on disk shows in the next one with a new revision.
  json state() {
    std::string text = fsutil::testing::ReadFile(path_);
    auto cfg = localconfig::Parse(text);
    EXPECT_TRUE(cfg) << "the stand-in's file does not parse";
    json c = cfg ? localconfig::ToJson(*cfg) : json::object();
    json s{{"revision", cryptoutil::Sha256Hex(text)}, {"path", path_}, {"config", c}};
    if (!applyError_.empty()) s["apply_error"] = applyError_;
    return s;
  }

  Result<std::unique_ptr<api::Response>> answer(const api::Request& req) {
    // Taken only after the fake's RoundTrip has returned, so a request the fake holds does not
    // block the setters.
    std::lock_guard l(mu_);
    const std::string& t = req.target;
    json body = req.body ? json::parse(*req.body, nullptr, false) : json();
    if (t == "/v1/config" && req.method == "GET") return reply(200, state());
    if (t == "/v1/config" && req.method == "PUT") {
      // The save must name the digest of the file as it is now. If two callers read revision A and
      // one saves, the file's digest becomes B and the other's save under A gets 409. The lock
      // covers both check and write, so two saves cannot interleave.
      if (body.value("revision", "") != cryptoutil::Sha256Hex(fsutil::testing::ReadFile(path_))) {
        return reply(409, json{{"error", "configuration changed; read it again"}, {"reason", "conflict"}});
      }
      std::string text = body.value("toml", "");
      // Parsed before it is written, so a refused text leaves the file and its revision unchanged.
      if (!localconfig::Parse(text)) return reply(400, json{{"error", "invalid"}, {"reason", "invalid_argument"}});
      fsutil::testing::WriteFile(path_, text);
      return reply(200, state());
    }
    if (t == "/v1/code") return reply(200, json{{"code", "123-456"}, {"expires_at_ms", codeExpiry_}});
    if (t == "/v1/pairing-ticket") return reply(200, json{{"ticket", "ticket-1"}});
    std::string rest = t.substr(std::strlen("/v1/history/"));
    // "h1/use" gives "h1"; with neither separator present the whole rest is the id.
    std::string id = rest.substr(0, rest.find_first_of("/?"));
    if (req.method == "POST" && rest.ends_with("/use")) {
      return reply(200, json{{"local_applied", localApplied_}, {"sync_disposition", "none"}, {"operation_id", ""}});
    }
    if (req.method == "POST" && rest.find("/actions/") != std::string::npos) return reply(200, actionReply_);
    // Only content reads get this far as GET, because mine() leaves the other history reads to the
    // fake.
    if (req.method == "GET") {
      return std::unique_ptr<api::Response>(std::make_unique<CannedReply>(200, "text/plain", content_));
    }
    if (req.method == "PATCH") {
      // The edit goes to the fake's own item. A body without "tags" sets an empty list.
      fake_->Edit(id, [&](FakeItem& i) { i.tags = body.value("tags", std::vector<std::string>{}); });
      return reply(200, json{{"id", id}, {"revision", 2}, {"kind", "text"}});
    }
    if (req.method == "DELETE") {
      fake_->Remove(id);
      return reply(200, json::object());
    }
    return reply(404, json{{"error", "no route"}, {"reason", "not_found"}});
  }

  std::shared_ptr<FakeService> fake_;
  const std::string path_;
  std::mutex mu_;
  bool localApplied_ = true;
  std::string applyError_;
  int64_t codeExpiry_ = 0;
  json actionReply_ = json::object();
  std::string content_;
};

inline constexpr std::string_view kConfigText =
    "# My Kivo settings: keep this note.\n"
    "device_name = \"desk\"   # shown to peers\n"
    "\n"
    "[desktop]\n"
    "# the interface language\n"
    "language = \"en\"\n"
    "\n"
    "[sync.relay]\n"
    "url = \"https://relay.example\"\n"
    "access_key = \"secret-key\"\n";

// A started window on the stand-in, with a toast store.
struct MutationWindow {
  explicit MutationWindow(std::string_view configText = kConfigText) : win(false) {
    path = dir / "config.toml";
    fsutil::testing::WriteFile(path, std::string(configText));
    service = std::make_shared<MutatingService>(win.service, path);
    win.client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
    win.view.toasts = &toasts;
    win.live.start(runtime::Context::BackgroundWithClock(win.clock), &win.client, win.clock);
    win.live.bindWake(win.redraw);
  }
  liveState& live() { return win.live; }
  viewState& view() { return win.view; }
  FakeService& fake() { return *win.service; }
  // Frames until the mutation or action in flight has reported.
  bool Done() {
    return win.FramesUntil([&] { return !win.live.busy; });
  }
  // Null when no toast has the id; otherwise it points at the first match itself, not at a copy.
  const revorir::toastRecord* Toast(std::string_view id) const {
    for (const auto& t : toasts.items()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  fsutil::testing::TestDir dir;
  std::string path;
  // Declared before win, so it is destroyed after the window whose view points to it.
  revorir::ToastStore toasts;
  Window win;
  std::shared_ptr<MutatingService> service;
};

}  // namespace kivo::desktopui::testing
