// Action runs: results and effects, the context's rules, part readers and
// the per-plug-in gate.
#include "engine/registry/actions.h"

#include <gtest/gtest.h>

#include "internal/runtime/signal.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::registry {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using RunFn = std::function<Status(const Context&, plugin::ActionContext&)>;

// Serves a string in pieces no larger than the caller's buffer. The end arrives as the error
// kEndOfPart, not as a count of 0: with "abc" and a 16-byte buffer, the first Read returns 3 and
// the second fails.
class Bytes final : public plugin::PartReader {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= data_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Counts Unref calls and frees nothing, so a test can see how often a run gives its reference
// back. Assigning a fresh Item also sets the count back to 0.
class Item final : public ContentObject {
 public:
  explicit Item(std::vector<ContentPart> parts) : parts_(std::move(parts)) {}
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app_; }
  const std::vector<ContentPart>& Parts() const override { return parts_; }
  void Unref() override { ++unrefs; }
  int unrefs = 0;

 private:
  std::optional<sourceapp::Application> app_;
  std::vector<ContentPart> parts_;
};

ContentPart P(std::string id, std::string mime, std::string data, std::string kind = "representation") {
  ContentPart p;
  p.id = std::move(id);
  p.kind = std::move(kind);
  p.mime = std::move(mime);
  p.size = static_cast<int64_t>(data.size());
  p.data = std::make_shared<const std::string>(data.begin(), data.end());
  return p;
}

struct Port final : public ActionContentPort {
  Item item{{P("p1", "text/plain", "hello")}};
  std::vector<std::string> imported, released;
  std::map<std::string, std::string> served;  // part id -> bytes served (may differ from recorded size)
  Result<ContentObject*> LoadHistoryContent(const std::string& id) override {
    if (id != "h1") return Fail(NewErr(kNotFound, "no such history item"));
    return &item;
  }
  Result<RetainedContent> RetainContent(const Context&, ContentObject& c) override {
    return RetainedContent{"lease-1", c.Parts()};
  }
  void ReleaseContent(const std::string& lease) override { released.push_back(lease); }
  // Bytes listed in served win over the item's own, which lets a test make a part differ from its
  // recorded size. An id found in neither place yields a reader without bytes, not an error.
  Result<std::unique_ptr<plugin::PartReader>> ReadContent(const Context&, const std::string&,
                                                          const std::string& part) override {
    std::string data;
    if (auto it = served.find(part); it != served.end()) data = it->second;
    else
      for (const auto& p : item.Parts())
        if (p.id == part) data.assign(p.data->begin(), p.data->end());
    return std::unique_ptr<plugin::PartReader>(std::make_unique<Bytes>(data));
  }
  Item result{{}};
  Result<ContentObject*> ImportText(const Context&, const std::string& text) override {
    imported.push_back(text);
    return &result;
  }
};

// Each call makes a new plug-in with its own gate, even for an equal plugin_id; only copies of one
// action share a gate.
PipelineAction Act(std::string effect, RunFn run, std::vector<std::string> accepts = {"text"},
                   std::string plugin_id = "acme.act") {
  PipelineAction a;
  a.plugin = std::make_shared<ActionPlugin>(ActionPlugin{std::move(plugin_id), std::make_shared<Gate>()});
  a.id = "go";
  a.title = "Go";
  a.accepts = std::move(accepts);
  a.effect = std::move(effect);
  a.run = std::move(run);
  return a;
}

std::string Err(const Result<ActionOutput>& r) { return r ? "" : r.error().Text(); }

// The actions go in as acme.z, acme.a and come out in key order, so list[1] is acme.z, whose empty
// effect is reported as commit_text.
TEST(Actions, ListedByKeyAndFound) {
  std::vector<PipelineAction> acts = {Act("", nullptr, {"text"}, "acme.z"), Act("notify", nullptr, {"text"}, "acme.a")};
  auto list = ListActions(acts);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "acme.a/go");
  EXPECT_EQ(list[1].effect, "commit_text");
  EXPECT_EQ(FindAction(acts, "acme.z/go"), &acts[0]);
  EXPECT_EQ(FindAction(acts, "acme.z/gone"), nullptr);
  EXPECT_TRUE(ListActions({}).empty());
}

// Sends each kind of ending through Produce. The plug-in's own error text does not reach the
// result here: "boom" and a thrown exception both become the same internal error, while timeouts
// and invalid arguments keep their code and get a fixed message.
TEST(Actions, Outcomes) {
  struct Case {
    const char* name;
    std::string effect;
    RunFn run;
    std::string want;
  } cases[] = {
      {"text", "", [](auto&, plugin::ActionContext& ac) { return ac.SetText(ac.GetItem().text + "!"); }, ""},
      {"no text", "", [](auto&, auto&) { return Ok(); }, "invalid_argument: the action produced no result"},
      {"no notice", "notify", [](auto&, auto&) { return Ok(); },
       "invalid_argument: the action produced no valid notice"},
      {"notice", "notify", [](auto&, plugin::ActionContext& ac) { return ac.SetNotice("done"); }, ""},
      {"url", "open_url", [](auto&, plugin::ActionContext& ac) { return ac.OpenURL("https://example.org/x"); }, ""},
      {"bad url ignored by plug-in", "open_url",
       [](auto&, plugin::ActionContext& ac) {
         (void)ac.OpenURL("javascript:alert(1)");
         // Returning success does not hide the refusal: the context remembers the rejected URL and
         // the run still fails.
         return Ok();
       },
       "invalid_argument: the open URL is invalid or not permitted"},
      {"rpc timeout", "", [](auto&, auto&) { return Status(Fail(rpc::RpcError("timeout"))); },
       "timeout: the action took too long"},
      {"rpc invalid argument", "", [](auto&, auto&) { return Status(Fail(rpc::RpcError("invalid_argument"))); },
       "invalid_argument: the action rejected the input"},
      {"contract invalid argument", "", [](auto&, auto&) { return Status(Fail(plugin::kInvalidArgument)); },
       "invalid_argument: the action rejected the input"},
      {"other error", "", [](auto&, auto&) { return Status(Fail(Error::New("boom"))); },
       "internal: the action failed"},
      {"panic", "", [](auto&, auto&) -> Status { throw std::runtime_error("x"); }, "internal: the action failed"},
  };
  for (const auto& c : cases) {
    Port port;
    auto r = Produce(Context::Background(), Act(c.effect, c.run), "h1", "eng", port);
    EXPECT_EQ(Err(r), c.want) << c.name;
    // Whether the run succeeds or fails, it must drop its item reference once and its lease once.
    // A second release would show up as a count of 2 or a second entry.
    EXPECT_EQ(port.item.unrefs, 1) << c.name;
    EXPECT_EQ(port.released, (std::vector<std::string>{"lease-1"})) << c.name;
  }
  Port port;
  auto r = Produce(Context::Background(),
                   Act("", [](auto&, plugin::ActionContext& ac) { return ac.SetText(ac.GetItem().text + "!"); }), "h1",
                   "eng", port);
  ASSERT_TRUE(r);
  EXPECT_EQ(port.imported, (std::vector<std::string>{"hello!"}));
  EXPECT_EQ(std::get<ContentObject*>(*r), &port.result);
  // Neither action has a run function, which does not matter because both requests are refused
  // before the plug-in would be called.
  EXPECT_EQ(Err(Produce(Context::Background(), Act("", nullptr, {"image"}), "h1", "eng", port)),
            "unsupported: this action does not accept this item");
  EXPECT_EQ(Err(Produce(Context::Background(), Act("", nullptr), "h9", "eng", port)),
            "not_found: no such history item");
}

// The plug-in counts parts in the list it is offered, the host in the full one. With the JPEG
// hidden, the plug-in's index 0 is the PNG, which sits at index 1 of the stored item, so the run
// has to translate the index.
TEST(Actions, ExportNamesThePartInTheFullList) {
  Port port;
  port.item = Item({P("orig", "image/jpeg", "jpeg"), P("png", "image/png", "png")});
  auto act = Act("export_file", [](auto&, plugin::ActionContext& ac) {
    EXPECT_EQ(ac.Source()->Parts().size(), 1u);  // the original image is hidden
    return ac.ExportFile(plugin::ExportFileSpec{0, "pic.png", "image/png"});
  }, {"image"});
  auto r = Produce(Context::Background(), act, "h1", "eng", port);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& eff = std::get<ActionEffect>(*r);
  EXPECT_EQ(eff.kind, "export_file");
  EXPECT_EQ(eff.export_file->part_index, 1);
  EXPECT_EQ(eff.export_file->history_id, "h1");
}

TEST(Actions, ContextRules) {
  auto ctx = std::make_shared<ActionContext>("acme.act/go", "commit_text", PipelineItem{}, std::vector<ContentPart>{});
  EXPECT_EQ(ctx->OpenURL("https://example.org").error().Text(),
            "invalid_argument: this action does not return an open_url intent");
  // The first refusal sticks.
  EXPECT_EQ(ctx->SetText("fine").error().Text(), "invalid_argument: this action does not return an open_url intent");
  // The refused SetText left nothing behind, so there is no text to return. From here on the ended
  // state is reported ahead of the remembered refusal.
  auto out = ctx->Finish();
  EXPECT_FALSE(out.text);
  EXPECT_EQ(ctx->SetText("late").error().Text(), "resource_expired: the action has ended");

  auto twice = std::make_shared<ActionContext>("k", "commit_text", PipelineItem{}, std::vector<ContentPart>{});
  EXPECT_TRUE(twice->SetText("one"));
  EXPECT_EQ(twice->SetText("two").error().Text(), "invalid_argument: the action already produced a result");
  auto big = std::make_shared<ActionContext>("k", "commit_text", PipelineItem{}, std::vector<ContentPart>{});
  // 64 << 20 is 67,108,864 bytes. One byte more is refused, and the next case shows that the limit
  // itself is still allowed.
  EXPECT_EQ(big->SetText(std::string((64 << 20) + 1, 'x')).error().Text(),
            "limit_exceeded: the result is over the representation limit");
  auto exact = std::make_shared<ActionContext>("k", "commit_text", PipelineItem{}, std::vector<ContentPart>{});
  EXPECT_TRUE(exact->SetText(std::string(64 << 20, 'x')));
}

TEST(Actions, PartReaders) {
  Port port;
  std::vector<ContentPart> parts;
  for (int i = 0; i < 6; ++i) parts.push_back(P("p" + std::to_string(i), "text/plain", "abc"));
  port.item = Item(parts);
  port.served["p5"] = "abcdef";  // longer than recorded
  std::vector<std::string> seen;
  auto act = Act("", [&](const Context& c, plugin::ActionContext& ac) -> Status {
    auto* src = ac.Source();
    std::vector<std::unique_ptr<plugin::PartReader>> open;
    // Four open readers fill the quota, so the fifth is refused for the limit. Opening part 0
    // again fails as a reopen although the quota is still full, so that check comes first.
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*src->OpenPart(c, i)));
    auto fifth = src->OpenPart(c, 4);
    seen.push_back(fifth ? "opened" : fifth.error().Text());
    auto again = src->OpenPart(c, 0);
    seen.push_back(again ? "opened" : again.error().Text());
    (void)open[0]->Close();
    // This one opens because the Close above gave back one of the four places.
    auto r = src->OpenPart(c, 5);
    std::vector<uint8_t> buf(16);
    // The loop ends when Read fails. Part p5 is recorded with 3 bytes but serves 6, so the failure
    // is the size change, not the normal end. The plug-in ignores it and sets a text, yet the run
    // must fail.
    while ((*r)->Read(buf)) {
    }
    return ac.SetText("x");
  });
  auto r = Produce(Context::Background(), act, "h1", "eng", port);
  EXPECT_EQ(seen, (std::vector<std::string>{"limit_exceeded: too many open action parts",
                                            "invalid_argument: invalid or reopened action part"}));
  EXPECT_EQ(Err(r), "source_changed: source size changed");
}

// The first action blocks while holding the shared gate, and the second must give up at its own
// limit. The fake clock lets the 250 ms pass only when told to.
TEST(Actions, OnePluginRunsOneActionAtATime) {
  runtime::FakeClock clock;
  Port port;
  runtime::Signal entered, release;
  auto slow = Act("", [&](auto&, plugin::ActionContext& ac) {
    entered.Fire();
    release.Wait();
    return ac.SetText("a");
  });
  auto other = slow;  // same plug-in, so the same gate
  other.id = "other";
  other.timeout = 250ms;
  other.run = [](auto&, plugin::ActionContext& ac) { return ac.SetText("b"); };
  auto bg = Context::BackgroundWithClock(clock);
  Result<ActionOutput> first = Fail(Error::New("not run"));
  std::thread t([&] { first = Produce(bg, slow, "h1", "eng", port); });
  // Without this wait the second run could take the gate first and succeed.
  entered.Wait();
  Result<ActionOutput> second = Fail(Error::New("not run"));
  std::thread t2([&] { second = Produce(bg, other, "h1", "eng", port); });
  while (clock.PendingTimers() < 2) std::this_thread::yield();
  // Two pending timers mean both runs have set their time limit. Advancing earlier could leave the
  // second run's 250 ms still to come, with nothing to move the clock again.
  clock.Advance(250ms);
  t2.join();
  EXPECT_EQ(Err(second), "timeout: the action's plugin is busy");
  // Fired only after the second run was joined, which proves that it returned while the first
  // still held the gate.
  release.Fire();
  t.join();
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace kivo::engine::registry
