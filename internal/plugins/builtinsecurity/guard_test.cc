#include "internal/plugins/builtinsecurity/guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/item_prefix.h"

namespace kivo::builtinsecurity {
namespace {

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
const std::string kToken = "export GH=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

class Notices final : public plugin::Host {
 public:
  void Notify(const plugin::Context&, const std::string& message) override { sent.push_back(message); }
  std::vector<std::string> sent;
};

// Records the calls in order and can refuse one of them.
class Recorder : public plugin::ProcessContext, public plugin::AuditReasonSink {
 public:
  Recorder(std::string event, std::string text) : event_(std::move(event)) { item_.text = std::move(text); }
  Status AddTag(const std::string& tag) override { return Call("tag:" + tag); }
  std::string Event() const override { return event_; }
  plugin::Item GetItem() const override {
    ++whole_reads;
    return item_;
  }
  plugin::Policy GetPolicy() const override { return {}; }
  Status RemoveTag(const std::string& tag) override { return Call("untag:" + tag); }
  Status SetExpire(std::chrono::milliseconds after) override {
    return Call("expire:" + std::to_string(after.count() / 1000));
  }
  Status SetPersist(bool v) override { return Call(std::string("persist:") + (v ? "on" : "off")); }
  Status SetSync(bool v) override { return Call(std::string("sync:") + (v ? "on" : "off")); }
  void SetAuditReason(const std::string& code) override { reasons.push_back(code); }

  std::vector<std::string> calls, reasons;
  std::string refuse;  // the call that fails
  mutable int whole_reads = 0;

 protected:
  plugin::Item item_;

 private:
  Status Call(std::string c) {
    if (c.starts_with(refuse) && !refuse.empty()) return Fail(Error::New("refused " + c));
    calls.push_back(std::move(c));
    return Ok();
  }
  std::string event_;
};

// A context that also gives the item's text cut short, as the engine's does.
class PrefixRecorder final : public Recorder, public plugin::ItemPrefixSource {
 public:
  using Recorder::Recorder;
  plugin::Item GetItemPrefix(size_t max_text_bytes) const override {
    asked.push_back(max_text_bytes);
    plugin::Item it = item_;
    if (it.text.size() > max_text_bytes) it.text.resize(max_text_bytes);
    return it;
  }
  mutable std::vector<size_t> asked;
};

std::shared_ptr<Guard> Must(const Settings& s) {
  auto g = Guard::New(s);
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
  return g ? *g : nullptr;
}

TEST(Guard, ModesCallsNoticesAndReasons) {
  struct Case {
    std::string mode, text;
    int64_t expire;
    std::vector<std::string> calls;
    std::string notice, reason;
  };
  const Case cases[] = {
      {"", kKey, 0, {"persist:off", "sync:off"},
       "Blocked sensitive content (private key): not saved to history or synced.", "private_key"},
      {"block_sync", kKey, 0, {"sync:off", "tag:sensitive"},
       "Protected sensitive content (private key): sync disabled.", "private_key"},
      {"expire", kToken, 0, {"sync:off", "tag:sensitive", "expire:300"},
       "Protected sensitive content (API token): local-only with auto-expiry.", "token"},
      {"expire", "password=hunter22", 45, {"sync:off", "tag:sensitive", "expire:45"},
       "Protected sensitive content (credential): local-only with auto-expiry.", "credential"},
      {"block", "just words", 0, {}, "", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.mode = c.mode;
    s.expire_seconds = c.expire;
    auto g = Must(s);
    Notices host;
    ASSERT_TRUE(g->Init(runtime::Context::Background(), host, plugin::Config::object()));
    Recorder pc("clipboard.captured", c.text);
    ASSERT_TRUE(g->Process(runtime::Context::Background(), pc)) << c.mode;
    EXPECT_EQ(pc.calls, c.calls) << c.mode;
    EXPECT_EQ(host.sent, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_EQ(pc.reasons, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
  }
}

// A large text is read only as far as the detector scans: through a context
// that can cut the text the guard never takes it whole, and it answers as
// it does from the whole text.
TEST(Guard, ALargeTextIsReadOnlyAsFarAsTheScanReaches) {
  struct Case {
    std::string name;
    int64_t max_scan;
    size_t key_at;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"key at the start", 0, 0, {"persist:off", "sync:off"}},
      {"key past the default scan", 0, 65536, {}},
      {"key inside a wider scan", 1 << 20, 65536, {"persist:off", "sync:off"}},
      {"key past a narrow scan", 4096, 4096, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.max_scan_bytes = c.max_scan;
    auto g = Must(s);
    ASSERT_NE(g, nullptr);
    std::string text(4u << 20, 'w');
    text.replace(c.key_at, kKey.size(), kKey);
    PrefixRecorder cut("clipboard.captured", text);
    ASSERT_TRUE(g->Process(runtime::Context::Background(), cut));
    EXPECT_EQ(cut.whole_reads, 0);
    EXPECT_EQ(cut.asked, std::vector<size_t>{static_cast<size_t>(c.max_scan == 0 ? 65536 : c.max_scan)});
    EXPECT_EQ(cut.calls, c.calls);
    Recorder whole("clipboard.captured", text);
    ASSERT_TRUE(g->Process(runtime::Context::Background(), whole));
    EXPECT_EQ(whole.calls, c.calls);
  }
}

TEST(Guard, ReceivedClipsNotifyOffAndTag) {
  Settings s;
  s.mode = "block_sync";
  s.tag = "secret stuff";
  s.intercept_received = false;
  s.notify = false;
  auto g = Must(s);
  Notices host;
  ASSERT_TRUE(g->Init(runtime::Context::Background(), host, {}));
  Recorder received("clipboard.received", kKey);
  ASSERT_TRUE(g->Process(runtime::Context::Background(), received));
  EXPECT_TRUE(received.calls.empty());
  Recorder captured("clipboard.captured", kKey);
  ASSERT_TRUE(g->Process(runtime::Context::Background(), captured));
  EXPECT_EQ(captured.calls, (std::vector<std::string>{"sync:off", "tag:secret stuff"}));
  EXPECT_TRUE(host.sent.empty());

  // By default a received clip is treated like a captured one.
  auto d = Must(Settings{});
  Recorder again("clipboard.received", kKey);
  ASSERT_TRUE(d->Process(runtime::Context::Background(), again));
  EXPECT_EQ(again.calls, (std::vector<std::string>{"persist:off", "sync:off"}));
}

TEST(Guard, FailuresArePassedOn) {
  auto g = Must(Settings{});
  Notices host;
  ASSERT_TRUE(g->Init(runtime::Context::Background(), host, {}));
  // A refused change ends the call at once, without a notice.
  Recorder pc("clipboard.captured", kKey);
  pc.refuse = "persist";
  auto st = g->Process(runtime::Context::Background(), pc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pc.calls.empty());
  EXPECT_TRUE(host.sent.empty());
  // An ended context is the call's error.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  Recorder late("clipboard.captured", kKey);
  auto st2 = g->Process(ctx, late);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(runtime::kCanceled));
  EXPECT_TRUE(late.calls.empty());
  // After Close no notice is sent, the mode still applies.
  ASSERT_TRUE(g->Close(runtime::Context::Background()));
  Recorder closed("clipboard.captured", kKey);
  ASSERT_TRUE(g->Process(runtime::Context::Background(), closed));
  EXPECT_EQ(closed.calls.size(), 2u);
  EXPECT_TRUE(host.sent.empty());
}

TEST(Guard, SpecInitAndConstruction) {
  auto g = Must(Settings{});
  plugin::Spec sp = g->GetSpec();
  EXPECT_EQ(sp.id, "builtin.security");
  EXPECT_EQ(sp.version, "1.0.0");
  EXPECT_EQ(sp.api_version, 1);
  EXPECT_EQ(sp.capabilities, std::vector<std::string>{"processor"});
  EXPECT_EQ(sp.Stage(), "guard");
  Notices host;
  auto st = g->Init(runtime::Context::Background(), host, plugin::Config{{"mode", "block"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "builtin.security takes no raw config map");

  Settings bad;
  bad.custom_patterns = {"("};
  auto b = Guard::New(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "builtin.security: invalid option");
  bad = {};
  bad.mode = "Block";
  ASSERT_FALSE(Guard::New(bad));
  // The guard holds the normalised settings.
  Settings spaced;
  spaced.custom_keywords = {"  Falcon  ", " "};
  EXPECT_EQ(Must(Settings{}).get()->settings().EffectiveTag(), "sensitive");
  ASSERT_FALSE(Guard::New(spaced));  // a blank keyword is refused as written
}

TEST(Guard, LabelsOfCategories) {
  EXPECT_EQ(CategoryLabel("token"), "API token");
  EXPECT_EQ(CategoryLabel("custom_pattern"), "custom rule");
  EXPECT_EQ(CategoryLabel("connection_string"), "connection string");
  EXPECT_EQ(CategoryLabel("something_new"), "sensitive data");
}

}  // namespace
}  // namespace kivo::builtinsecurity
