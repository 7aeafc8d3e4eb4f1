/*
 * Drives DesktopClipboard without HTTP or a real clipboard and checks status codes and exact reply
 * bodies. Fixture joins it to a lifecycle Service in a chosen mode and to a FakeBoard, where the
 * item id picks the outcome of a write. A successful enable runs the fake on the adapter thread,
 * which stays blocked until the fixture cancels the context. Counters on the fixture and the fake
 * show how often the board was opened and run.
 */
#include "app/service/cmd/kivod/desktop_clipboard.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/localapi/clipboard_failure.h"

namespace kivo::kivod {
namespace {

// Ids noplain, raced, lookalike and broken fail; any other id succeeds and becomes the mark, as h1
// gives mark-h1. The member last has no lock, so a test must not apply from two threads at once.
class FakeBoard final : public DesktopBoard {
 public:
  Result<std::string> Apply(const runtime::Context&, const std::string& id, bool, bool) override {
    if (id == "noplain") return Fail(Error::Of(api::kErrNoPlainText).Wrap("apply"));
    if (id == "raced") return Fail(Error::Of(api::kErrClipboardChanged));
    // The failure is the error's kind, not its words.
    if (id == "lookalike") return Fail(Error::New("clipboard changed"));
    if (id == "broken") return Fail(Error::New("target refused"));
    last = "mark-" + id;
    return last;
  }
  bool Matches(const std::string& mark) override { return mark == last; }
  // The count goes up before ready fires, so a test that got its 200 reads a settled value.
  // Waiting on ctx keeps the adapter alive until the fixture stops it.
  void Run(const runtime::Context& ctx, runtime::Signal& ready) override {
    runs++;
    ready.Fire();
    ctx.Wait();
  }
  std::string last;
  std::atomic<int> runs{0};
};

struct Fixture {
  explicit Fixture(std::string_view mode, BoardFactory f = nullptr) {
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    ctx = c;
    stop = cancel;
    svc = servicelifecycle::Service::New([] {}, {.id = "g", .pid = 1, .directory = "/p", .mode = std::string(mode)});
    board = std::make_shared<FakeBoard>();
    // A null factory selects this counting one. It captures this, so the fixture must stay where
    // it was built.
    if (!f) f = [this]() -> Result<std::shared_ptr<DesktopBoard>> {
      opens++;
      return std::shared_ptr<DesktopBoard>(board);
    };
    clip = std::make_unique<DesktopClipboard>(ctx, svc, f);
  }
  ~Fixture() {
    // Cancel comes first: Stop joins the adapter, and FakeBoard::Run returns only once the context
    // has ended, so the reverse order would hang.
    stop();
    clip->Stop();
  }
  runtime::Context ctx = runtime::Context::Background();
  runtime::CancelFunc stop;
  std::shared_ptr<servicelifecycle::Service> svc;
  std::shared_ptr<FakeBoard> board;
  std::atomic<int> opens{0};
  // Declared last and so destroyed first, while the board and the counter its factory uses still
  // exist.
  std::unique_ptr<DesktopClipboard> clip;
};

TEST(DesktopClipboardTest, EnableRefusalsAndOneAdapterForConcurrentEnables) {
  {
    Fixture f(servicelifecycle::kModeCLITemporary);
    auto r = f.clip->Enable(runtime::Context::Background());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "desktop clipboard is unavailable\n");
  }
  {
    Fixture f(servicelifecycle::kModeStandalone);
    f.svc->Retire();
    EXPECT_EQ(f.clip->Enable(runtime::Context::Background()).status, 409);
  }
  {
    Fixture f(servicelifecycle::kModeDesktop);
    int a = 0, b = 0;
    // Whichever thread gets the lock second finds the board already there and waits on the same
    // signal, so both answer 200 over one open.
    std::thread t1([&] { a = f.clip->Enable(runtime::Context::Background()).status; });
    std::thread t2([&] { b = f.clip->Enable(runtime::Context::Background()).status; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(f.opens, 1);
  }
}

TEST(DesktopClipboardTest, UnsupportedSessionAnswers501AndIsTriedAgain) {
  std::atomic<int> tries{0};
  Fixture f(servicelifecycle::kModeDesktop, [&]() -> Result<std::shared_ptr<DesktopBoard>> {
    tries++;
    return Fail(Error::Of(kErrBackgroundClipboardUnavailable));
  });
  auto r = f.clip->Enable(runtime::Context::Background());
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            "{\"error\":\"background clipboard is unavailable in this desktop session\",\"reason\":\"clipboard_unsupported\"}\n");
  // The failed open left no board behind, so this enable calls the factory again and tries reaches
  // 2.
  EXPECT_EQ(f.clip->Enable(runtime::Context::Background()).status, 501);
  EXPECT_EQ(tries, 2);
  Fixture least(servicelifecycle::kModeDesktop, LeastBoardFactory());
  EXPECT_EQ(least.clip->Enable(runtime::Context::Background()).status, 503);
}

TEST(DesktopClipboardTest, ApplyAndMatch) {
  Fixture f(servicelifecycle::kModeDesktop);
  auto bg = runtime::Context::Background();
  // Before any enable: nothing was written.
  EXPECT_EQ(f.clip->Apply(bg, R"({"id":"h1"})").body, "{\"failure\":\"clipboard\"}\n");
  ASSERT_EQ(f.clip->Enable(bg).status, 200);
  // The raced item gives clipboard by its error kind; lookalike, a plain error, gives target
  // whatever its text says. The 5,000-character id takes the body past the 4,096-byte cap, so
  // parsing refuses it before the id is looked at.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"id":"h1"})", 200, "{\"mark\":\"mark-h1\"}\n"},
      {R"({"id":"noplain","plain":true})", 200, "{\"failure\":\"plain\"}\n"},
      {R"({"id":"raced"})", 200, "{\"failure\":\"clipboard\"}\n"},
      {R"({"id":"lookalike"})", 200, "{\"failure\":\"target\"}\n"},
      {R"({"id":"broken"})", 200, "{\"failure\":\"target\"}\n"},
      {R"({"id":"h1","plain":true,"local_only":true})", 400,
       "{\"error\":\"local_only cannot be combined with plain\",\"reason\":\"invalid_argument\"}\n"},
      {R"({"id":""})", 400, "invalid clipboard request\n"},
      {"{\"id\":\"" + std::string(5000, 'a') + "\"}", 400, "invalid clipboard request\n"},
  };
  for (const auto& c : cases) {
    auto r = f.clip->Apply(bg, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 60);
  }
  EXPECT_EQ(f.clip->Apply(bg, R"({"id":"h2"})").body, "{\"mark\":\"mark-h2\"}\n");
  EXPECT_EQ(f.clip->Match("\"mark-h2\"").body, "true\n");
  EXPECT_EQ(f.clip->Match("\"mark-h1\"").body, "false\n");
  EXPECT_EQ(f.clip->Match("\"\"").body, "false\n");
  // A mark must be a JSON string; a number is a malformed request, not a mismatch.
  EXPECT_EQ(f.clip->Match("42").status, 400);
}

// An apply that asks to enable needs no enable of its own: it starts the
// adapter once, writes, and refuses as the enable route would where the
// clipboard cannot be had.
TEST(DesktopClipboardTest, AnApplyThatEnablesFirstWritesOrRefusesAsEnable) {
  const std::string body = R"({"id":"h1","enable":true})";
  auto bg = runtime::Context::Background();
  struct Case {
    const char* name;
    std::string_view mode;
    bool unsupported;
    int status;
    std::string reply;
  } cases[] = {
      {"desktop", servicelifecycle::kModeDesktop, false, 200, "{\"mark\":\"mark-h1\"}\n"},
      {"temporary", servicelifecycle::kModeCLITemporary, false, 409, "desktop clipboard is unavailable\n"},
      {"no display", servicelifecycle::kModeDesktop, true, 501,
       "{\"error\":\"background clipboard is unavailable in this desktop session\",\"reason\":\"clipboard_unsupported\"}\n"},
  };
  for (const auto& c : cases) {
    // Left null, it makes the fixture use its own counting factory.
    BoardFactory refuse;
    if (c.unsupported) refuse = [] { return Result<std::shared_ptr<DesktopBoard>>(Fail(Error::Of(kErrBackgroundClipboardUnavailable))); };
    Fixture f(c.mode, refuse);
    auto r = f.clip->Apply(bg, body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  Fixture f(servicelifecycle::kModeDesktop);
  // The first apply opens the board and starts the adapter; the other two find both in place.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.clip->Apply(bg, body).status, 200);
  EXPECT_EQ(f.opens, 1) << "one adapter for every apply";
  EXPECT_EQ(f.board->runs, 1);
  // A flag that is not a boolean is refused while the body is read, before anything is enabled or
  // written.
  EXPECT_EQ(f.clip->Apply(bg, R"({"id":"h1","enable":"yes"})").status, 400);
}

}  // namespace
}  // namespace kivo::kivod
