/*
 * Exercises the quick panel on its live mirror, and the merged-text steps beneath it, with no real
 * service or window system. Requests from the client go to MergeService, which answers
 * submissions, content reads, row actions and the records it holds, and passes the rest on to the
 * shared FakeService. Replies reach the panel as frames are polled, so a test changes the fake
 * service or the panel's fields, runs frames until a condition holds or nothing is pending, then
 * reads rows, telemetry and recorded calls. A merge runs from the selected ids through content
 * reads and one submission to FakeController, whose completion the test calls by hand. Anything
 * the first search must meet, such as a held request or a service that is down, is set before the
 * panel is opened and framed.
 */
#include "app/desktop/internal/desktopui/mirror/live_quick.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_quick_merge.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/quick_mirror_window.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/encoding/encoding.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using nlohmann::json;

// --- the merge's side of the service ---

// Answers what the merge reads and writes (content of parts, records of
// items it holds, submissions and their lookups) and forwards everything
// else to the listing stand-in.
class MergeService : public api::Transport {
 public:
  // The mode is read when a submission arrives, so a test can switch it between a first attempt
  // and its retry. The modes differ in what a later lookup of the request id finds: a committed or
  // failed phase is stored, while a lost or refused request leaves no entry and is looked up as
  // 404.
  enum class Submit {
    kCommit,             // committed, answered
    kCommitReplyLost,    // committed, but the answer never comes (the caller's token ends)
    kLostBeforeService,  // the connection breaks before the service sees the request
    kFailed,             // answered with phase "failed"
    kRefused,            // refused with 400
  };

  explicit MergeService(std::shared_ptr<testing::FakeService> inner) : inner_(std::move(inner)) {}

  // The key joins item id and part index, as in "i1/0", which is the form content() is handed for
  // a request to "/v1/history/i1/content?part=0". Setting the same pair again replaces the earlier
  // answer; a pair that was not set is answered with 404.
  void SetContent(const std::string& id, int part, std::string mime, std::string body) {
    std::lock_guard l(mu_);
    content_[id + "/" + std::to_string(part)] = {std::move(mime), std::move(body)};
  }
  void SetItem(const std::string& id, json item) {
    std::lock_guard l(mu_);
    items_[id] = std::move(item);
  }
  void SetSubmit(Submit s) {
    std::lock_guard l(mu_);
    submit_ = s;
  }
  // Content reads wait until their token ends or Release.
  void HoldContent() {
    std::lock_guard l(mu_);
    holdContent_ = true;
  }
  // Clears the flag under the lock and wakes the waiters after letting it go, so that they can
  // take the lock at once and check the flag again. A submission parked by kCommitReplyLost is
  // woken too but goes on waiting, because its condition does not depend on this flag.
  void Release() {
    {
      std::lock_guard l(mu_);
      holdContent_ = false;
    }
    cv_.notify_all();
  }
  // Lookups of a request id fail as a broken connection.
  void BreakLookups() {
    std::lock_guard l(mu_);
    lookupsBroken_ = true;
  }
  // Counts callers parked in waitWhile, both held content reads and commits whose answer is
  // withheld. Tests wait for it to reach 1 before they cancel, close or advance the clock, which
  // makes certain that the request had arrived and was still open at that moment.
  size_t Waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }
  // Submission bodies as sent, and those the service received.
  std::vector<json> Attempts() const {
    std::lock_guard l(mu_);
    return attempts_;
  }
  std::vector<json> Received() const {
    std::lock_guard l(mu_);
    return received_;
  }
  size_t Lookups() const {
    std::lock_guard l(mu_);
    return lookups_;
  }
  size_t ContentReads() const {
    std::lock_guard l(mu_);
    return contentReads_;
  }
  // Counts records served from items_ alone. A record read that is forwarded to the listing
  // service does not show up here.
  size_t ItemReads() const {
    std::lock_guard l(mu_);
    return itemReads_;
  }
  // A row action's answer, by its request path; the paths asked, in order.
  void SetAction(const std::string& path, int status, json answer) {
    std::lock_guard l(mu_);
    actions_[path] = {status, std::move(answer)};
  }
  std::vector<std::string> ActionsAsked() const {
    std::lock_guard l(mu_);
    return actionsAsked_;
  }

  // Runs on whichever thread sends the request, so shared fields are touched under mu_. submit()
  // and content() lock mu_ themselves and must be called without it, since the mutex is not
  // recursive. The other branches lock in their own block, and the lock is released before a
  // request is forwarded to the inner service.
  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    const std::string path = req.target;
    if (req.method == "POST" && path == "/v1/submissions") return submit(ctx, json::parse(req.body.value_or("{}")));
    if (req.method == "POST" && path.find("/actions/") != std::string::npos) {
      std::lock_guard l(mu_);
      actionsAsked_.push_back(path);
      if (auto it = actions_.find(path); it != actions_.end()) return reply(it->second.first, it->second.second);
      return reply(404, json{{"error", "action not found"}, {"reason", "not_found"}});
    }
    if (req.method == "GET" && path.rfind("/v1/submissions/", 0) == 0) {
      std::lock_guard l(mu_);
      // Counted before the broken check, so a lookup that fails as a lost connection is included
      // in Lookups().
      ++lookups_;
      if (lookupsBroken_) return Fail(Error::New("connection reset by peer"));
      auto it = submissions_.find(path.substr(std::strlen("/v1/submissions/")));
      if (it == submissions_.end()) return reply(404, json{{"error", "submission not found"}, {"reason", "not_found"}});
      return reply(200, it->second);
    }
    if (req.method == "GET" && path.rfind("/v1/history/", 0) == 0) {
      std::string rest = path.substr(std::strlen("/v1/history/"));
      // Content reads are picked out before records because both share the "/v1/history/" prefix.
      // They are answered here even when the part is unknown, whereas an unknown record goes on to
      // the listing service.
      if (auto q = rest.find("/content?part="); q != std::string::npos) {
        return content(ctx, rest.substr(0, q) + "/" + rest.substr(q + std::strlen("/content?part=")));
      }
      std::lock_guard l(mu_);
      if (auto it = items_.find(rest); it != items_.end()) {
        ++itemReads_;
        return reply(200, it->second);
      }
    }
    return inner_->RoundTrip(ctx, req);
  }

 private:
  static Result<std::unique_ptr<api::Response>> reply(int status, const json& j) {
    return testing::CannedJson(status, j);
  }

  // Waits while `held()` holds, until the token ends.
  void waitWhile(const runtime::Context& ctx, std::unique_lock<std::mutex>& l, const std::function<bool()>& held) {
    // Entered and left with the lock held, but it is dropped around registering and unregistering
    // the callback. The callback takes mu_ itself, so holding the lock there could deadlock if the
    // callback ran at that moment.
    l.unlock();
    runtime::Context::Registration reg = ctx.OnDone([this] {
      // Taking the lock before notifying closes the gap between a waiter's check of its condition
      // and its going to sleep. Without it the end of the token could fall into that gap and the
      // wake-up would be lost.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    l.lock();
    // The count changes under the same lock that the wait uses. When nothing is held, the wait
    // returns without letting go of the lock, so the brief rise is invisible and Waiting() reports
    // just the callers that really are parked.
    ++waiting_;
    cv_.wait(l, [&] { return !held() || ctx.Done(); });
    --waiting_;
    l.unlock();
    reg = {};
    l.lock();
  }

  Result<std::unique_ptr<api::Response>> content(const runtime::Context& ctx, const std::string& key) {
    std::unique_lock l(mu_);
    // Counted on arrival, so a read that is cancelled while held, or answered with 404, still adds
    // to ContentReads().
    ++contentReads_;
    waitWhile(ctx, l, [&] { return holdContent_; });
    // The token is checked after the wait and ahead of the content, so a read whose token has
    // ended fails with the token's error even if Release came as well.
    if (ctx.Done()) return Fail(*ctx.Err());
    auto it = content_.find(key);
    if (it == content_.end()) return reply(404, json{{"error", "content not found"}, {"reason", "not_found"}});
    const auto& [mime, bytes] = it->second;
    return std::unique_ptr<api::Response>(std::make_unique<testing::CannedReply>(200, mime, bytes));
  }

  Result<std::unique_ptr<api::Response>> submit(const runtime::Context& ctx, const json& body) {
    // Records the body as an attempt before anything else, then lets the mode decide the answer. A
    // request lost before the service appears in Attempts() but not in Received(); in the other
    // modes it appears in both. The tests compare the two to tell what was sent from what arrived.
    std::unique_lock l(mu_);
    attempts_.push_back(body);
    const std::string rid = body.value("request_id", "");
    switch (submit_) {
      case Submit::kLostBeforeService:
        return Fail(Error::New("connection reset by peer"));
      case Submit::kRefused:
        received_.push_back(body);
        return reply(400, json{{"error", "bad snapshot"}, {"reason", "invalid_argument"}});
      case Submit::kFailed: {
        received_.push_back(body);
        json r{{"phase", "failed"}};
        // Stored under the request id so that a later lookup reports the failure, which is how a
        // caller learns that this id is finished and a new one is needed.
        submissions_[rid] = r;
        return reply(200, r);
      }
      case Submit::kCommit:
      case Submit::kCommitReplyLost:
        break;
    }
    received_.push_back(body);
    // Indexing creates a null value for an id not seen before, and null is what marks it as new.
    // The first such id commits as "merged-1", the second as "merged-2". An id that is already
    // stored keeps its earlier answer, including a failed one.
    auto& r = submissions_[rid];
    // The service's request ids are idempotent: the same id commits once.
    if (r.is_null()) r = json{{"phase", "committed"}, {"history_id", "merged-" + std::to_string(++committed_)}};
    if (submit_ == Submit::kCommitReplyLost) {
      // The condition holds forever, so the wait ends with the caller's token and nothing else.
      // The commit is already stored by then: the caller sees an error, yet a lookup of the same
      // id finds phase "committed".
      waitWhile(ctx, l, [] { return true; });
      return Fail(*ctx.Err());
    }
    return reply(200, r);
  }

  std::shared_ptr<testing::FakeService> inner_;
  // Guards the maps, flags, counters and lists below, which request threads and the test thread
  // share. The accessors return copies, so a test can look at them after the lock is gone.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<std::string, std::string>> content_;
  std::map<std::string, json> items_;
  std::map<std::string, json> submissions_;
  std::map<std::string, std::pair<int, json>> actions_;
  std::vector<std::string> actionsAsked_;
  Submit submit_ = Submit::kCommit;
  bool holdContent_ = false, lookupsBroken_ = false;
  size_t waiting_ = 0, lookups_ = 0, contentReads_ = 0, itemReads_ = 0;
  int committed_ = 0;
  std::vector<json> attempts_, received_;
};

// The panel's paste engine, recording what it was asked.
struct FakeController : Controller {
  struct Call {
    std::string id;
    bool plain = false, paste = false, keepOpen = false, merged = false;
  };
  // Set by the test and reported to the panel. start() looks at refuse alone and ignores busy and
  // canPaste, so when no call is recorded for a busy engine or a missing target, it was the panel
  // that held back.
  bool busy = false, canPaste = true, sent = false, refuse = false;
  std::string message;
  std::vector<Call> calls;
  std::function<void(bool)> done;

  bool Busy() const override { return busy; }
  bool CanPaste() const override { return canPaste; }
  bool Sent() const override { return sent; }
  std::string Message() const override { return message; }
  // A refusal returns before anything is recorded, so calls lists accepted starts alone. An
  // accepted start keeps the completion without running it: the test calls done(true) when the
  // paste should count as finished, and a later start replaces the stored completion.
  Status start(const std::string& id, bool plain, bool paste, bool keepOpen, bool merged,
               std::function<void(bool)> completion) override {
    if (refuse) return Fail(Error::New("quick panel: target unavailable"));
    calls.push_back({id, plain, paste, keepOpen, merged});
    done = std::move(completion);
    return Ok();
  }
};

// A panel opened on the stand-ins, with a fake clock and a fake engine.
struct Panel {
  Panel() : service(std::make_shared<testing::FakeService>()), merge(std::make_shared<MergeService>(service)),
            client("/nonexistent.sock") {
    // The wrapper drops the transport it is given and returns the fake, so requests do not go to
    // the socket path named above.
    client.WrapTransport([m = merge](std::shared_ptr<api::Transport>) { return m; });
  }
  // The panel works through pointers to client and controller, so it has to close while both still
  // exist.
  ~Panel() { p.reset(); }

  // p is null until this has run. Tests attach telemetry and callbacks after it and before the
  // first frame, so that they see the first search from its start.
  void Open() {
    p = newLiveQuick(runtime::Context::BackgroundWithClock(clock), &client, clock, redraw, "light",
                     [this](const std::string& target) { roots.push_back(target); });
    p->live->system = &controller;
  }
  liveState& mirror() { return *p->live->mirror(); }
  void Frame() { p->live->poll(*p); }
  bool FramesUntil(const std::function<bool()>& pred) {
    // Runs a frame before each check, because the panel takes in finished work during a frame and
    // a plain wait would see nothing change. It returns false after ten seconds, so callers wrap
    // it in an assertion.
    return WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s);
  }
  // Frames until nothing the frames started is still running or queued.
  void Settle() {
    // A finished task may still have its result queued, and the frame that takes it in may start
    // further work. The quiet check therefore follows a frame and looks at tasks, both queues and
    // the loading flag together. The first round never counts, so at least two frames run, and the
    // limit of 50 turns work that keeps restarting itself into a failure. An assertion that fails
    // here returns from Settle but does not stop the calling test.
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(WaitUntil([&] { return mirror().runningTasks() == 0; }, 10s));
      Frame();
      if (round > 0 && mirror().runningTasks() == 0 && mirror().core->results.size() == 0 &&
          !mirror().history.loading && p->live->mergeDone->size() == 0) {
        return;
      }
    }
    FAIL() << "the panel never settled";
  }
  std::vector<std::string> rowIDs() const {
    std::vector<std::string> out;
    for (const auto& r : p->rows) out.push_back(r.id);
    return out;
  }

  runtime::FakeClock clock;
  std::shared_ptr<testing::FakeService> service;
  std::shared_ptr<MergeService> merge;
  api::Client client;
  FakeController controller;
  std::shared_ptr<testing::CountingRedraw> redraw = std::make_shared<testing::CountingRedraw>();
  std::vector<std::string> roots;
  std::unique_ptr<quickPanelState> p;  // last: closed first
};

// "qp-merge-" and 16 lower-case hexadecimal digits.
bool isMergeRequestID(std::string_view id) {
  constexpr std::string_view kPrefix = "qp-merge-";
  // The prefix test comes first because substr throws when the id is shorter than the prefix.
  // "qp-merge-00000000000000aa" passes: nine characters of prefix, then sixteen hexadecimal
  // digits.
  return id.starts_with(kPrefix) && encoding::IsLowerHex(id.substr(kPrefix.size()), 16);
}

size_t indexOf(const std::vector<std::string>& log, const std::string& line) {
  // A line that is absent gives log.size(), which compares as later than any real position.
  // Callers that need the line to be present have to check for that value themselves.
  auto it = std::find(log.begin(), log.end(), line);
  return static_cast<size_t>(it - log.begin());
}

// --- the panel's search ---

TEST(QuickSearch, PanelConditionsBecomeTheSearch) {
  // One instant serves both the expected bounds and the searches built below. With two readings of
  // the clock, bounds derived from it could differ between the two sides.
  const runtime::TimePoint now = runtime::SystemClock().Now();
  viewState bounds;
  bounds.timeRange = "last_7d";
  const api::HistoryQuery week = liveQuery(bounds, now);
  bounds.timeRange = "yesterday";
  const api::HistoryQuery yesterday = liveQuery(bounds, now);
  // Rules out an empty comparison: were yesterday's bound zero, the cases about time chips could
  // pass without any bound having been set.
  ASSERT_GT(week.from_ms, 0);
  ASSERT_GT(yesterday.before_ms, 0);

  struct Case {
    const char* name;
    std::string query;
    bool favoriteOnly;
    std::string kind;
    std::vector<qpFilter> chips;
    std::function<void(HistorySearchQuery&)> want;
  } cases[] = {
      {"favourites, images and a dotted capital extension", "  report ", true, "图片", {{"extension", ".JPG"}},
       [](HistorySearchQuery& q) {
         // Shows three clean-ups in one search: "  report " loses its blanks, the favourites
         // switch becomes the tag "favorite", and ".JPG" becomes "jpg".
         q.text_terms = {"report"};
         q.tags = {"favorite"};
         q.types = {"image"};
         q.extensions = {"jpg"};
       }},
      {"a tag twice is added once", "", false, "", {{"tag", "work"}, {"tag", "work"}, {"tag", "home"}},
       [](HistorySearchQuery& q) { q.tags = {"work", "home"}; }},
      {"the second time chip wins", "", false, "", {{"time", "最近 7 天"}, {"time", "昨天"}},
       [&](HistorySearchQuery& q) {
         // Both bounds belong to the later chip. Nothing of the seven-day range set by the earlier
         // one may be left over.
         q.created_from_ms = yesterday.from_ms;
         q.created_before_ms = yesterday.before_ms;
       }},
      {"an unknown time label clears the bounds", "", false, "", {{"time", "最近 7 天"}, {"time", "去年"}},
       [](HistorySearchQuery&) {}},
      {"folders are two types, types are not de-duplicated", "", false, "文件夹", {{"type", "文件夹"}, {"type", "未知"}},
       [](HistorySearchQuery& q) { q.types = {"directory", "directory_reference", "directory", "directory_reference"}; }},
      {"sources by kind, anything else a device", "", false, "", {{"source", "local"}, {"source", "dev-7"}, {"source", "external"}},
       [](HistorySearchQuery& q) { q.sources = {{"local", ""}, {"device", "dev-7"}, {"external", ""}}; }},
      {"an extension of only a dot adds nothing", "", false, "", {{"extension", "."}, {"extension", "md"}, {"extension", ".MD"}},
       [](HistorySearchQuery& q) { q.extensions = {"md"}; }},
      {"rich text and the favourite tag chip", "", true, "富文本", {{"tag", "favorite"}},
       [](HistorySearchQuery& q) {
         q.tags = {"favorite"};
         q.types = {"richtext"};
       }},
  };
  for (const auto& c : cases) {
    quickPanelState p;
    p.query = c.query;
    p.favoriteOnly = c.favoriteOnly;
    p.kind = c.kind;
    p.chips = c.chips;
    HistorySearchQuery want;
    // Each case starts from this query and adds what it expects, so a field it does not mention is
    // expected to be at its default. The tag rule "all" is expected even where there are no tags.
    want.tag_match = "all";
    c.want(want);
    // The two searches are compared through their keys, so a difference shows here just when it
    // changes the key.
    EXPECT_EQ(searchQueryKey(p.searchQuery(now)), searchQueryKey(want)) << c.name;
  }
  (void)week;
}

TEST(QuickEntry, RowsCarryTheKindLabelTitleTextAndMarks) {
  auto record = [](std::string kind, std::vector<std::string> mimes) {
    api::HistoryItem it;
    it.id = "h1";
    it.kind = std::move(kind);
    for (auto& m : mimes) it.parts.push_back(api::HistoryPart{.available = true, .kind = "text", .mime = m});
    it.tags = {"favorite", "work"};
    it.device_name = "Laptop";
    return it;
  };
  entry e;
  e.id = "h1";
  e.kind = "text";
  e.preview = "the preview";
  e.title = "the title";
  e.tags = {"favorite", "work"};
  e.highlights = {{4, 11}};
  // The label follows the item's kind first, and the parts matter for text alone: a text/html
  // part, with or without parameters, turns text into rich text, while an image with an HTML part
  // is still labelled as an image.
  struct Case {
    std::string kind;
    std::vector<std::string> mimes;
    std::string want;
  } cases[] = {
      {"text", {"text/plain"}, "文本"},
      {"text", {"text/plain", "text/html; charset=utf-8"}, "富文本"},
      {"image", {"image/png", "text/html"}, "图片"},
      {"files", {"application/pdf"}, "文件"},
      {"directory", {}, "文件夹"},
      {"directory_reference", {}, "文件夹"},
  };
  for (const auto& c : cases) {
    auto it = record(c.kind, c.mimes);
    EXPECT_EQ(quickEntry(e, &it).kind, c.want) << c.kind;
  }
  auto it = record("text", {"text/plain"});
  qpEntry r = quickEntry(e, &it);
  EXPECT_EQ(r.id, "h1");
  EXPECT_EQ(r.title, "the title");
  EXPECT_EQ(r.text, "the preview");  // no full text read yet
  // The tag "favorite" becomes the favourite mark and is taken out of the visible tags, so
  // {"favorite", "work"} leaves {"work"}.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"work"}));
  EXPECT_TRUE(r.favorite);
  EXPECT_FALSE(r.lost);
  EXPECT_EQ(r.source, "Laptop");
  EXPECT_EQ(r.highlights, e.highlights);
  // The second pass covers the fallbacks: full text takes the place of the preview, a content
  // error marks the row as lost, and an empty title gives way to the kind's label.
  e.text = "the full text";
  e.contentError = "读取内容失败。";
  e.title.clear();
  r = quickEntry(e, &it);
  EXPECT_EQ(r.text, "the full text");
  EXPECT_TRUE(r.lost);
  EXPECT_EQ(r.title, "文本");
}

// --- the panel in English ---

// Every text of the window's last frame (spans included) and every
// accessible label, joined by "|".
std::string shownTexts(ui::HeadlessWindow& win) {
  // The bars on both sides let a caller choose how strict to be. Searching for "|Images|" finds
  // only a whole text or label, while a phrase without bars also matches inside a longer one.
  // Spans are joined to their element's own text first, so a sentence split into styled pieces can
  // be found in one search.
  std::string out;
  for (const ui::Element& e : win.ui().elements()) {
    std::string t = e.text;
    for (const ui::Span& sp : e.spans) t += sp.text;
    if (!t.empty()) out += "|" + t;
    if (!e.label.empty()) out += "|" + e.label;
  }
  return out + "|";
}

// Texts the program makes (a kind's name as a title, the note after a
// folder's names, the name of a paste target the platform could not name,
// the name of this device as a clip's source)
// reach an English user in English, in the panel, its preview and the
// main window's list row.
TEST(QuickPanelLanguage, TheProgramsOwnTextsShowInEnglish) {
  nlohmann::json manifest{{"roots", nlohmann::json::array({{{"name", "proj"}, {"directory", true}}})},
                          {"entries", nlohmann::json::array({{{"root", 0}, {"path", ""}, {"directory", true}}})}};
  struct Case {
    const char* name;
    testing::FakeItem item;
    // Null in the cases that do not look at the paste target.
    std::function<std::string()> targetName;
    const char* surface;  // "panel", "preview" or "list"
    std::string want;
  };
  testing::FakeItem image;
  image.kind = "image";
  image.parts.push_back(testing::FakePart{"image", "image/png", "", imagepreview::testing::Png(8, 8)});
  testing::FakeItem folder;
  folder.kind = "directory";
  folder.parts.push_back(
      testing::FakePart{"file", std::string(kDirectoryManifestMIME), "m.json", manifest.dump()});
  testing::FakeItem text;
  text.text = "hello";
  const Case cases[] = {
      {"a paste target without a name", text, [] { return std::string("原应用"); }, "panel", "|Paste into the app|"},
      {"a named paste target", text, [] { return std::string("xev"); }, "panel", "|Paste into xev|"},
      {"an image's title", image, nullptr, "panel", "|Images|"},
      {"an image's title in its preview", image, nullptr, "preview", "|Images|"},
      {"a folder's note in its preview", folder, nullptr, "preview",
       "Folder snapshot. Sending uses the saved content."},
      {"a folder's note in the main window's row", folder, nullptr, "list",
       "Folder snapshot. Sending uses the saved content."},
      {"the preview header of this device's clip", text, nullptr, "preview", " · from This device|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel t;
    const std::string id = t.service->AddItem(c.item);
    t.Open();
    t.p->targetName = c.targetName;
    t.Settle();
    ASSERT_EQ(t.rowIDs(), std::vector<std::string>{id});
    // Checked before any text is compared, so that a mismatch below points to a text that was not
    // translated and not to a panel running in another language.
    ASSERT_EQ(t.p->live->view->language(), "en");
    if (std::string_view(c.surface) == "list") {
      // The row's excerpt is built from content that has been read, so the test waits for the
      // item's details before it looks at the row.
      ASSERT_TRUE(t.FramesUntil([&] { return t.mirror().details.content.contains(id); }));
      t.Settle();
      const entry* row = nullptr;
      for (const entry& e : t.p->live->view->rows()) row = e.id == id ? &e : row;
      ASSERT_NE(row, nullptr);
      viewState* window = quickMirrorWindow(*t.p->live->view);
      ASSERT_NE(window, nullptr);
      const std::string excerpt = historyListItem(*window, *row).Excerpt;
      EXPECT_NE(excerpt.find(c.want), std::string::npos) << excerpt;
      // The wanted English could stand beside a piece that was left untranslated, so the Chinese
      // word for a folder must be absent as well.
      EXPECT_EQ(excerpt.find("目录"), std::string::npos) << excerpt;
      continue;
    }
    ui::HeadlessWindow win{t.clock, 380, 366};
    qpFrameDeps deps;
    deps.clock = &t.clock;
    if (std::string_view(c.surface) == "panel") {
      win.Frame([&](ui::Ui& ui) { renderPanel(ui, *t.p, deps); });
      EXPECT_NE(shownTexts(win).find(c.want), std::string::npos) << shownTexts(win);
      continue;
    }
    t.p->previewID = id;
    ASSERT_TRUE(t.FramesUntil([&] { return t.mirror().details.content.contains(id); }));
    t.Settle();
    // Draws a new frame on each call, so a failure message shows the window as it is at that
    // moment.
    const auto preview = [&] {
      win.Frame([&](ui::Ui& ui) { renderSatellite(ui, *t.p, deps); });
      return shownTexts(win);
    };
    EXPECT_NE(preview().find(c.want), std::string::npos) << preview();
    EXPECT_EQ(preview().find("目录"), std::string::npos) << preview();
  }
}

// --- the panel on its mirror ---

TEST(QuickPanel, OpensOnTheFirstPageOfItsSearchBeforeAnyOtherRead) {
  Panel t;
  t.service->Add(60);
  t.Open();
  int ready = 0, failed = 0, updates = 0, previews = 0;
  std::vector<std::string> ends;
  t.p->telemetry.historyReady = [&](bool f) { ++(f ? failed : ready); };
  t.p->telemetry.searchEnd = [&](std::string_view o) { ends.emplace_back(o); };
  t.p->onUpdate = [&] { ++updates; };
  t.p->onSchedulePreview = [&] { ++previews; };
  ASSERT_TRUE(t.FramesUntil([&] { return !t.p->rows.empty(); }));
  // Sixty clips are stored and the first page holds 50, newest first, so the top row is i60.
  EXPECT_EQ(t.p->rows.size(), 50u);
  EXPECT_EQ(t.p->rows.front().id, "i60");
  EXPECT_EQ(t.p->rows.front().title, "clip 60");
  EXPECT_EQ(t.p->rows.front().kind, "文本");
  EXPECT_EQ(t.p->selected, 0);
  // The page is the first thing asked: no status read, no listing first.
  auto log = t.service->Log();
  const size_t search = indexOf(log, "POST /v1/history/search");
  ASSERT_LT(search, log.size());
  EXPECT_LT(search, indexOf(log, "GET /v1/status"));
  EXPECT_LT(search, indexOf(log, "GET /v1/history?limit=1"));
  t.Settle();
  EXPECT_GE(ready, 1);
  EXPECT_EQ(failed, 0);
  ASSERT_FALSE(ends.empty());
  for (const auto& o : ends) EXPECT_EQ(o, "succeeded");
  EXPECT_GE(previews, 1);
  // Idle frames project nothing again: rows keep their identity.
  const int before = updates;
  // Everything has settled, so these frames find no new result. An update here would mean that the
  // rows were rebuilt for nothing.
  for (int i = 0; i < 5; ++i) t.Frame();
  EXPECT_EQ(updates, before);
}

TEST(QuickPanel, ANewResultKeepsTheSelectedIdOrGoesBackToTheTop) {
  Panel t;
  t.service->Add(60);
  t.Open();
  t.Settle();
  // Push reports a change to a listening mirror, so the test first makes sure that an event stream
  // is open.
  ASSERT_TRUE(WaitUntil([&] { return t.service->OpenStreams() >= 1; }, 10s));
  // The rows run i60, i59, i58, i57. Adding i61 moves i57 from index 3 to index 4, and the
  // selection has to follow the id. Once i57 is removed, i56 takes index 4 and the selection goes
  // back to 0 instead of passing to the neighbour.
  t.p->selected = 3;  // i57
  t.service->Add(1);
  t.service->Push({"history"});
  ASSERT_TRUE(t.FramesUntil([&] { return !t.p->rows.empty() && t.p->rows.front().id == "i61"; }));
  EXPECT_EQ(t.p->rows[static_cast<size_t>(t.p->selected)].id, "i57");
  t.service->Remove("i57");
  t.service->Push({"history"});
  ASSERT_TRUE(t.FramesUntil([&] { return t.p->rows.size() > 4 && t.p->rows[4].id != "i57"; }));
  EXPECT_EQ(t.p->selected, 0);

  // A reset of the selection starts afresh even when the id is present.
  t.p->selected = 5;
  t.p->hovered = 7;
  t.p->gridTop = 120;
  t.p->keyboard = false;
  t.p->live->resetSelection = true;
  t.service->Add(1);
  t.service->Push({"history"});
  ASSERT_TRUE(t.FramesUntil([&] { return t.p->rows.front().id == "i62"; }));
  EXPECT_EQ(t.p->selected, 0);
  EXPECT_EQ(t.p->hovered, -1);
  EXPECT_EQ(t.p->gridTop, 0);
  EXPECT_TRUE(t.p->keyboard);
  EXPECT_TRUE(t.p->revealSelection);
  EXPECT_FALSE(t.p->live->resetSelection);
}

TEST(QuickPanel, AQueryChangeWaitsForItsDueMomentAndOlderRowsStayUntilItsResult) {
  Panel t;
  t.service->Add(60);
  t.Open();
  t.Settle();
  const size_t searches = t.service->Searches();
  t.p->query = "clip 5";
  // The clock is a fake that does not move in this test, so the due moment stays in the future
  // however many frames run, until the test clears it.
  t.p->queryDue = t.clock.Now() + 150ms;
  for (int i = 0; i < 5; ++i) t.Frame();
  EXPECT_EQ(t.service->Searches(), searches);  // the mirror does not run while the query waits
  // The hold is in place before the query falls due. The new search then stops at the service,
  // which leaves time to see that the old rows are still shown while the mirror already carries
  // the new query.
  t.service->Hold("POST /v1/history/search");
  t.p->queryDue = {};
  ASSERT_TRUE(WaitUntil(
      [&] {
        t.Frame();
        return t.service->Waiting() >= 1;
      },
      10s));
  const viewState* window = quickMirrorWindow(*t.p->live->view);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->search.buffer, "clip 5");
  // Six is the length of "clip 5", so the cursor sits at the end of the text.
  EXPECT_EQ(window->search.end, 6);
  for (int i = 0; i < 5; ++i) t.Frame();
  EXPECT_EQ(t.p->rows.size(), 50u);
  EXPECT_EQ(t.p->rows.front().id, "i60");
  t.service->Open();
  // "clip 5" matches clip 5 and clips 50 to 59, eleven in all. Newest first, that puts i59 at the
  // top and i5 at the bottom.
  ASSERT_TRUE(t.FramesUntil([&] { return t.p->rows.size() == 11; }));
  EXPECT_EQ(t.p->rows.front().id, "i59");
  EXPECT_EQ(t.p->rows.back().id, "i5");
}

TEST(QuickPanel, TheNextPageLoadsWhenTheSelectionNearsTheEnd) {
  Panel t;
  t.service->Add(120);
  t.Open();
  t.Settle();
  ASSERT_EQ(t.p->rows.size(), 50u);
  const size_t searches = t.service->Searches();
  // With 50 rows, index 41 leaves a distance of 9 and nothing is loaded; index 42 leaves 8 and the
  // next page is asked for. The selection does not move in the second step, so the pointer alone
  // must have caused the search.
  t.p->selected = 41;  // 9 rows from the end
  for (int i = 0; i < 3; ++i) t.Frame();
  t.Settle();
  EXPECT_EQ(t.service->Searches(), searches);
  t.p->hovered = 42;  // the pointer counts too
  t.Frame();
  t.Settle();
  EXPECT_EQ(t.service->Searches(), searches + 1);
  ASSERT_EQ(t.p->rows.size(), 100u);
  // Row 0 is i120, so row 41 is i79. The second page is added below and shifts nothing above it.
  EXPECT_EQ(t.p->rows[41].id, "i79");
  EXPECT_EQ(t.p->selected, 41);  // the same id
}

TEST(QuickPanel, AHistoryThatCannotBeReadIsReportedOnce) {
  Panel t;
  t.service->SetDown(true);
  t.Open();
  int failed = 0;
  t.p->telemetry.historyReady = [&](bool f) { failed += f ? 1 : 0; };
  ASSERT_TRUE(t.FramesUntil([&] { return !t.mirror().history.readError.empty(); }));
  for (int round = 0; round < 3; ++round) {
    // Moving the clock on gives timed work its chance to run again. The service stays down
    // throughout, and the failure count still has to be 1 at the end.
    t.clock.Advance(2s);
    t.Settle();
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(t.p->rows.empty());
}

TEST(QuickPanel, WideningAnEmptySearchOffersTheDroppedConditionsThatHaveResults) {
  Panel t;
  t.service->Add(3, {"work"});
  t.service->Add(2, {"favorite"});
  t.Open();
  // These conditions together match none of the five clips, since no clip carries both "work" and
  // "favorite". Each condition is then a candidate for dropping.
  t.p->favoriteOnly = true;
  t.p->kind = "图片";
  t.p->chips = {{"tag", "work"}, {"extension", ".TXT"}};
  t.Settle();
  ASSERT_TRUE(t.p->rows.empty());
  EXPECT_TRUE(t.p->liveRelaxations().empty());  // counts not known yet
  t.Settle();
  auto got = t.p->liveRelaxations();
  // The stand-in's counts ignore types and extensions: dropping either
  // leaves favourites and "work" together, which nothing has (count 0).
  ASSERT_EQ(got.size(), 2u);
  // Without favourites the tag "work" remains, which three clips carry; without tags favourites
  // remain, which two carry. A candidate whose count is 0 is not offered, which is why two of the
  // four are left.
  EXPECT_EQ(got[0].dimension, "favorite");
  EXPECT_EQ(got[0].label, "Remove ★ Favorites");  // the stand-in's configuration is English
  EXPECT_EQ(got[0].count, 3u);
  EXPECT_EQ(got[1].dimension, "tag");
  EXPECT_EQ(got[1].label, "Remove all tags");
  EXPECT_EQ(got[1].count, 2u);
  // One count request for the four candidates: favourite, type, tag, extension.
  auto bodies = t.service->Bodies("POST /v1/history/search/counts");
  // Other count requests may have been sent while the conditions were being set, so it is enough
  // that one of them carried the four queries together.
  EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [](const json& b) { return b["queries"].size() == 4; }));
}

TEST(QuickPanel, TranslatesInItsMirrorsLanguage) {
  viewState v;
  v.language = "ru";
  quickLive ql;
  ql.view = quickMirrorOf(v);
  quickPanelState q{&ql};
  EXPECT_EQ(q.tr("搜索"), "Поиск");
  quickPanelState none;
  // A panel with no mirror has no language to look up and gives back the source text unchanged.
  EXPECT_EQ(none.tr("搜索"), "搜索");
}

TEST(QuickPanel, RowActionsActOnTheCurrentRowAndCloseTheMenu) {
  viewState v;
  quickLive bridge;
  bridge.view = quickMirrorOf(v);
  FakeController controller;
  std::vector<std::string> roots, deleted, toggled;
  bridge.system = &controller;
  bridge.root = [&](const std::string& t) { roots.push_back(t); };
  bridge.deleteEntries = [&](quickMirror&, const std::vector<std::string>& ids) { deleted = ids; };
  bridge.toggleFavorites = [&](quickMirror&, const std::vector<std::string>& ids) { toggled = ids; };
  // The digits of wantCall are the plain, paste and keep-open flags, so "t2 0 1 1" means row t2
  // pasted as it is with the panel left open. The row is the selected one in keyboard mode and the
  // hovered one otherwise. A busy engine or an index outside the rows ends the action early, with
  // the menu still open and no update; an unknown action calls nothing but does close the menu.
  struct Case {
    std::string action;
    int selected, hovered;
    bool keyboard, busy;
    std::string wantCall;  // "id plain paste keep", or "" for none
    bool wantMenuClosed;
  } cases[] = {
      {"copy", 1, -1, true, false, "t2 0 0 0", true},
      {"keep", 1, -1, true, false, "t2 0 1 1", true},
      {"paste", 1, -1, true, false, "t2 0 1 0", true},
      {"plain", 1, -1, true, false, "t2 1 1 0", true},
      {"plain", 2, -1, true, false, "r3 1 1 0", true},  // rich text
      {"plain", 0, -1, true, false, "", true},          // an image: nothing put back
      {"paste", 1, 0, false, false, "i1 0 1 0", true},  // the pointer's row
      {"paste", 1, 0, true, false, "t2 0 1 0", true},   // the keyboard's row
      {"paste", 1, -1, true, true, "", false},          // the engine is busy
      {"paste", 9, -1, true, false, "", false},         // no such row
      {"other", 1, -1, true, false, "", true},
  };
  for (const auto& c : cases) {
    quickPanelState p;
    p.live = &bridge;
    p.rows = {qpEntry{.id = "i1", .kind = "图片"}, qpEntry{.id = "t2", .kind = "文本"},
              qpEntry{.id = "r3", .kind = "富文本"}};
    p.selected = c.selected;
    p.hovered = c.hovered;
    p.keyboard = c.keyboard;
    p.menu = "actions";
    int updates = 0;
    p.onUpdate = [&] { ++updates; };
    controller.busy = c.busy;
    controller.calls.clear();
    p.liveAction(c.action);
    std::string call;
    if (!controller.calls.empty()) {
      const auto& k = controller.calls.front();
      call = fmt::format("{} {:d} {:d} {:d}", k.id, k.plain, k.paste, k.keepOpen);
      EXPECT_FALSE(k.merged);
    }
    EXPECT_EQ(call, c.wantCall) << c.action << " " << c.selected;
    EXPECT_EQ(p.menu.empty(), c.wantMenuClosed) << c.action << " " << c.selected;
    // The update goes together with closing the menu, so an action that was turned away must not
    // announce a change.
    EXPECT_EQ(updates, c.wantMenuClosed ? 1 : 0) << c.action;
  }
  controller.busy = false;
  quickPanelState p;
  p.live = &bridge;
  p.rows = {qpEntry{.id = "i1"}, qpEntry{.id = "t2"}};
  p.selected = 1;
  p.liveAction("delete");
  EXPECT_EQ(deleted, (std::vector<std::string>{"t2"}));
  p.liveAction("favorite");
  EXPECT_EQ(toggled, (std::vector<std::string>{"t2"}));
  // The settings action goes to the root callback with its own name and, unlike the row actions,
  // leaves the menu as it was.
  p.menu = "actions";
  p.liveAction("settings");
  EXPECT_EQ(roots, (std::vector<std::string>{"settings"}));
  EXPECT_EQ(p.menu, "actions");
}

// Ctrl+O on a file or folder row asks the service where the item lies on
// this disk and shows it there; a refusal or an opener that fails says so
// on the panel, and a row of another kind asks nothing.
TEST(QuickPanel, CtrlOShowsAFileOrFolderWhereTheServiceSaysItLies) {
  const json at = {{"host_open", {{"target", "reveal"}, {"value", "/home/u/report.txt"}}}};
  const json folder = {{"host_open", {{"target", "reveal"}, {"value", "/home/u/Projects"}}}};
  const json gone = {{"error", "source file or directory is not available on disk"}, {"reason", "unavailable"}};
  const json other = {{"host_open", {{"target", "uri"}, {"value", "https://example.com/"}}}};
  // The last three fields are the paths handed to the opener, the message left on the panel and
  // whether the service is asked at all. An answer whose target is "uri" counts as not on disk
  // even with status 200, because there is no path to reveal.
  struct Case {
    std::string kind;  // the item's kind at the service
    int status;
    json answer;
    bool openerFails;
    std::vector<std::string> shown;
    std::string_view failure;
    bool asked;
  } cases[] = {
      {"files", 200, at, false, {"/home/u/report.txt"}, "", true},
      {"directory", 200, folder, false, {"/home/u/Projects"}, "", true},
      {"files", 400, gone, false, {}, kRevealNotOnDisk, true},
      {"files", 200, other, false, {}, kRevealNotOnDisk, true},
      {"files", 500, json{{"error", "boom"}, {"reason", "internal"}}, false, {}, kRevealFailed, true},
      {"files", 200, at, true, {"/home/u/report.txt"}, kRevealFailed, true},
      {"text", 200, at, false, {}, "", false},
  };
  for (const Case& c : cases) {
    Panel t;
    const std::string id = t.service->AddItem(testing::FakeItem{.text = "report.txt", .kind = c.kind});
    t.merge->SetAction("/v1/history/" + id + "/actions/host.open/reveal", c.status, c.answer);
    t.Open();
    std::vector<std::string> shown;
    t.p->live->reveal = [&](const std::string& path) -> Status {
      // Noted before the failure is returned, so the case with a failing opener still shows that
      // the right path was tried.
      shown.push_back(path);
      if (c.openerFails) return Fail(Error::New("no file manager and no xdg-open"));
      return Ok();
    };
    ASSERT_TRUE(t.FramesUntil([&] { return !t.p->rows.empty(); }));
    t.Settle();
    desktopkeys::Overrides overrides;
    qpTextKey(*t.p, {1, "o"}, {"", 0, 0}, overrides, t.clock);  // Ctrl+O
    // The key press only begins the request. Its answer is taken in by later frames, so the
    // outcome can be checked once the panel has settled.
    t.Settle();
    EXPECT_EQ(shown, c.shown) << c.kind << " " << c.status;
    EXPECT_EQ(t.p->pasteFailure, c.failure) << c.kind << " " << c.status;
    EXPECT_EQ(t.merge->ActionsAsked().size(), c.asked ? 1u : 0u) << c.kind;
    EXPECT_TRUE(t.controller.calls.empty()) << "nothing pasted";
  }
}

TEST(QuickPanel, ImageQuestionsFollowTheMirrorRows) {
  viewState v;
  liveState s;
  v.live = &s;
  quickLive bridge;
  bridge.view = quickMirrorOf(v);
  quickPanelState p;
  p.live = &bridge;
  auto pic = std::make_shared<historyImage>();
  pic->width = 640;
  pic->height = 480;
  entry withPicture;
  withPicture.id = "f1";
  withPicture.picture = pic;
  entry pending;
  pending.id = "f2";
  entry plain;
  plain.id = "f3";
  // The answers draw on two places: pictures already decoded come from the mirror's entries, and
  // the type of a file comes from the records in the history. f1 has both, f2 has an image type
  // but no picture yet, and f3 is a PDF.
  v.entries = {withPicture, pending, plain};
  auto record = [](std::string mime) {
    api::HistoryItem it;
    it.kind = "files";
    it.parts.push_back(api::HistoryPart{.available = true, .kind = "file", .mime = std::move(mime)});
    return it;
  };
  s.history.items["f1"] = record("image/png");
  s.history.items["f2"] = record("image/jpeg");
  s.history.items["f3"] = record("application/pdf");
  const qpEntry f1{.id = "f1", .kind = "文件"}, f2{.id = "f2", .kind = "文件"}, f3{.id = "f3", .kind = "文件"};
  EXPECT_EQ(p.quickImageSize(f1), (std::pair<float, float>{640, 480}));
  EXPECT_EQ(p.quickImageSize(f2), (std::pair<float, float>{0, 0}));
  EXPECT_TRUE(p.quickHasImagePreview(f1));
  EXPECT_TRUE(p.quickImageLoading(f2));
  EXPECT_TRUE(p.quickHasImagePreview(f2));
  EXPECT_FALSE(p.quickImageLoading(f3));
  EXPECT_FALSE(p.quickHasImagePreview(f3));
  // Read already (a detail exists), or lost: no longer loading.
  s.details.content["f2"] = pending;
  EXPECT_FALSE(p.quickImageLoading(f2));
  s.details.content.clear();
  EXPECT_FALSE(p.quickImageLoading(qpEntry{.id = "f2", .kind = "文件", .lost = true}));
  // A row labelled as an image has a preview even when the mirror does not know its id. In the
  // other direction, a row labelled as text has none although f1 does hold a picture.
  EXPECT_TRUE(p.quickHasImagePreview(qpEntry{.id = "nope", .kind = "图片"}));
  EXPECT_FALSE(p.quickHasImagePreview(qpEntry{.id = "f1", .kind = "文本"}));
}

TEST(QuickPanel, ClosingMidReadEndsTheReadAndRunsNothingAfter) {
  Panel t;
  t.service->Add(10);
  t.service->Hold("POST /v1/history/search");
  t.Open();
  ASSERT_TRUE(WaitUntil(
      [&] {
        t.Frame();
        return t.service->Waiting() >= 1;
      },
      10s));
  t.p.reset();  // the panel closes: the mirror's token ends, its tasks are joined
  // Looked at once and without polling, since closing has to return with the read already ended. A
  // read that was still parked would show as 1.
  EXPECT_EQ(t.service->Waiting(), 0u);
  t.service->Open();
}

// --- merged-text apply ---

// A panel with the items i1..i3 loaded, their texts served by the merge
// side, and two of them selected.
struct MergePanel : Panel {
  // Content is set before the panel opens, because the panel may read its rows' content by itself
  // as soon as it runs. Each test starts settled, with two ids chosen in the order in which they
  // are to be joined.
  MergePanel() {
    service->Add(3);
    merge->SetContent("i1", 0, "text/plain", std::string(10, 'a'));
    merge->SetContent("i2", 0, "text/plain; charset=utf-8", std::string(20, 'b'));
    merge->SetContent("i3", 0, "text/plain", "ccc");
    Open();
    Settle();
    p->multiMode = true;
    p->listBrowsing = true;
    p->multiIDs = {"i1", "i2"};
    p->multiEntries = {{"i1", qpEntry{.id = "i1"}}, {"i2", qpEntry{.id = "i2"}}};
    // Each separator is an id, a second field left empty here, and the text put between items.
    // mergeSepID names the one in use, so the texts are joined with the two characters " |".
    p->mergeSeparators = {{"nl", "", "\n"}, {"pipe", "", " |"}};
    p->mergeSepID = "pipe";
  }
  bool MergeDone() {
    // Also true at once when no merge was started, so callers go on to check the engine's calls or
    // the submissions.
    return FramesUntil([&] { return !p->mergeBusy; });
  }
};

std::string submittedText(const json& body) {
  // Expects a snapshot of exactly one text/plain part with base64 data. A wrong shape gives a
  // marker string, which then shows up in the failed comparison.
  const auto& parts = body["snapshot"]["Parts"];
  if (parts.size() != 1 || parts[0]["Format"] != "text/plain") return "<bad snapshot>";
  auto bytes = encoding::Base64StdDecode(parts[0]["Data"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad data>";
}

TEST(QuickMerge, JoinsTheTextsSubmitsOnceAndHandsTheItemToTheEngine) {
  MergePanel t;
  // Taken before the merge so that the whole run can be measured: the generation rises by one when
  // the selection ends after the paste, and starting the merge adds nothing to it.
  const uint64_t gen = t.p->mergeGen;
  t.p->liveMergeAndApply(true, false);
  EXPECT_TRUE(t.p->mergeBusy);
  EXPECT_NE(t.p->mergeSince, runtime::TimePoint{});
  ASSERT_TRUE(t.MergeDone());
  ASSERT_EQ(t.merge->Received().size(), 1u);
  const json body = t.merge->Received().front();
  const std::string text = submittedText(body);
  // Ten bytes, the two-byte separator and twenty bytes make 32. No separator follows the last
  // text.
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text, std::string(10, 'a') + " |" + std::string(20, 'b'));
  EXPECT_TRUE(body.value("local_only", false));
  EXPECT_TRUE(body.value("suppress_cue", false));
  EXPECT_TRUE(isMergeRequestID(body.value("request_id", ""))) << body.value("request_id", "");
  ASSERT_EQ(t.controller.calls.size(), 1u);
  const auto& call = t.controller.calls.front();
  EXPECT_EQ(call.id, "merged-1");
  EXPECT_TRUE(call.merged);
  EXPECT_TRUE(call.paste);
  EXPECT_FALSE(call.plain);
  EXPECT_FALSE(call.keepOpen);
  EXPECT_EQ(t.p->mergeCommittedID, "merged-1");
  EXPECT_EQ(t.p->pasteFailure, "");
  // The paste went through: the multi-selection ends.
  t.controller.done(true);
  EXPECT_FALSE(t.p->multiMode);
  EXPECT_FALSE(t.p->listBrowsing);
  EXPECT_TRUE(t.p->multiIDs.empty());
  EXPECT_TRUE(t.p->multiEntries.empty());
  EXPECT_EQ(t.p->mergeCommittedID, "");
  EXPECT_EQ(t.p->mergeGen, gen + 1);
}

TEST(QuickMerge, KeepOpenKeepsTheSelectionAndAReapplyNeverSubmitsAgain) {
  MergePanel t;
  t.p->liveMergeAndApply(true, true);
  ASSERT_TRUE(t.MergeDone());
  ASSERT_EQ(t.controller.calls.size(), 1u);
  t.controller.done(true);
  EXPECT_TRUE(t.p->multiMode);
  EXPECT_EQ(t.p->multiIDs, (std::vector<std::string>{"i1", "i2"}));
  // The same selection and separator again: straight to the engine.
  t.p->liveMergeAndApply(false, true);
  // No frame has run since the call, so this start was made directly with the id that is already
  // committed and without reading or submitting again.
  ASSERT_EQ(t.controller.calls.size(), 2u);
  EXPECT_EQ(t.controller.calls[1].id, "merged-1");
  EXPECT_FALSE(t.controller.calls[1].paste);
  EXPECT_FALSE(t.p->mergeBusy);
  t.Settle();
  EXPECT_EQ(t.merge->Attempts().size(), 1u);
  // Another separator is another merge.
  t.p->mergeSepID = "nl";
  t.p->liveMergeAndApply(false, true);
  ASSERT_TRUE(t.MergeDone());
  ASSERT_EQ(t.merge->Received().size(), 2u);
  EXPECT_EQ(submittedText(t.merge->Received()[1]), std::string(10, 'a') + "\n" + std::string(20, 'b'));
  EXPECT_NE(t.merge->Received()[1]["request_id"], t.merge->Received()[0]["request_id"]);
}

TEST(QuickMerge, NothingStartsWithoutASelectionOrAReadyEngine) {
  MergePanel t;
  struct Case {
    const char* name;
    std::function<void(MergePanel&)> arrange;
    bool paste;
  } cases[] = {
      {"one id", [](MergePanel& m) { m.p->multiIDs = {"i1"}; }, false},
      {"the engine is busy", [](MergePanel& m) { m.controller.busy = true; }, false},
      {"no paste target", [](MergePanel& m) { m.controller.canPaste = false; }, true},
      {"a mutation runs", [](MergePanel& m) { m.mirror().busy = true; }, false},
      {"no engine", [](MergePanel& m) { m.p->live->system = nullptr; }, false},
  };
  // The window reads its selected rows' content on its own; a merge that
  // never starts reads nothing more.
  t.Settle();
  // Taken once the panel's own reads have finished, so that a later rise can be blamed on a merge
  // that should not have started.
  const size_t reads = t.merge->ContentReads();
  for (const auto& c : cases) {
    c.arrange(t);
    t.p->liveMergeAndApply(c.paste, false);
    EXPECT_FALSE(t.p->mergeBusy) << c.name;
    // One panel serves all the cases, so each arrangement is undone here. A leftover, such as a
    // busy engine, would let the following cases pass for the wrong reason.
    t.p->multiIDs = {"i1", "i2"};
    t.controller.busy = false;
    t.controller.canPaste = true;
    t.mirror().busy = false;
    t.p->live->system = &t.controller;
  }
  t.Settle();
  EXPECT_TRUE(t.merge->Attempts().empty());
  EXPECT_EQ(t.merge->ContentReads(), reads);
}

// A submission whose answer was lost, broken or refused, then retried.
TEST(QuickMerge, ARetryNeverCommitsTwice) {
  using S = MergeService::Submit;
  // What the retry does depends on whether the first outcome is known. When it is not, the old id
  // is looked up: a commit is found and no second POST is sent, or a 404 leads to a POST under the
  // same id. After a failure or refusal the outcome is known, so there is no lookup and the POST
  // carries a new id.
  struct Case {
    const char* name;
    S first;
    std::string wantFailure;
    bool wantUnconfirmed;
    size_t wantLookups;      // lookups of the request id on the retry
    bool wantSameRequestID;  // the retry's POST carries the first id
    size_t wantPosts;        // POSTs sent in all
  } cases[] = {
      {"committed, answer lost at the time limit", S::kCommitReplyLost, "合并操作超时，请重试。", true, 1, true, 1},
      {"never reached the service", S::kLostBeforeService, "合并粘贴失败，请重试。", true, 1, true, 2},
      {"answered with phase failed", S::kFailed, "合并粘贴失败，请重试。", false, 0, false, 2},
      {"refused", S::kRefused, "合并粘贴失败，请重试。", false, 0, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergePanel t;
    t.merge->SetSubmit(c.first);
    t.p->liveMergeAndApply(true, false);
    if (c.first == S::kCommitReplyLost) {
      // Once the caller is parked, the commit has been stored. Moving the fake clock earlier could
      // end the attempt before the request arrived, which would be a different case.
      ASSERT_TRUE(WaitUntil([&] { return t.merge->Waiting() == 1; }, 10s));
      t.clock.Advance(15s);
    }
    ASSERT_TRUE(t.MergeDone());
    EXPECT_EQ(t.p->pasteFailure, c.wantFailure);
    EXPECT_EQ(t.p->mergeReqUnconfirmed, c.wantUnconfirmed);
    EXPECT_TRUE(t.controller.calls.empty());
    const std::string firstID = t.merge->Attempts().at(0)["request_id"];

    t.merge->SetSubmit(S::kCommit);
    t.p->liveMergeAndApply(true, false);
    ASSERT_TRUE(t.MergeDone());
    EXPECT_EQ(t.p->pasteFailure, "");
    EXPECT_EQ(t.merge->Lookups(), c.wantLookups);
    auto attempts = t.merge->Attempts();
    ASSERT_EQ(attempts.size(), c.wantPosts);
    if (c.wantPosts == 2) {
      // Under the same id the service could recognise a repeat; a new id is right where the first
      // one is known to have ended without a commit.
      EXPECT_EQ(attempts[1]["request_id"] == firstID, c.wantSameRequestID);
    }
    ASSERT_EQ(t.controller.calls.size(), 1u);
    EXPECT_EQ(t.controller.calls[0].id, "merged-1");  // one commit in all
    EXPECT_TRUE(t.controller.calls[0].merged);
  }
}

TEST(QuickMerge, AnOutcomeAfterTheSelectionChangedOrThePanelClosedIsDropped) {
  {
    MergePanel t;
    t.merge->HoldContent();
    t.p->liveMergeAndApply(true, false);
    // Ensures that the merge is in the middle of its first content read, so that the change below
    // really falls between its start and its outcome.
    ASSERT_TRUE(WaitUntil([&] { return t.merge->Waiting() == 1; }, 10s));
    t.p->invalidateMerge();  // the selection changed
    // The panel is free again at once, while the old read is still held. When that read is
    // released later, its result must neither submit, paste nor leave a message.
    EXPECT_FALSE(t.p->mergeBusy);
    t.merge->Release();
    t.Settle();
    EXPECT_TRUE(t.controller.calls.empty());
    EXPECT_TRUE(t.merge->Attempts().empty());
    EXPECT_EQ(t.p->pasteFailure, "");
  }
  {
    MergePanel t;
    t.merge->HoldContent();
    t.p->liveMergeAndApply(true, false);
    ASSERT_TRUE(WaitUntil([&] { return t.merge->Waiting() == 1; }, 10s));
    t.p.reset();  // closed mid-read
    EXPECT_EQ(t.merge->Waiting(), 0u);
    EXPECT_TRUE(t.controller.calls.empty());
    EXPECT_TRUE(t.merge->Attempts().empty());
  }
  {
    // Hidden before the outcome arrives: nothing is pasted.
    MergePanel t;
    t.merge->HoldContent();
    t.p->liveMergeAndApply(true, false);
    ASSERT_TRUE(WaitUntil([&] { return t.merge->Waiting() == 1; }, 10s));
    // The merge is allowed to go on here, and what matters is that its outcome does not reach the
    // engine of a hidden panel. Whether the text was submitted is left unchecked.
    t.p->visible = false;
    t.merge->Release();
    t.Settle();
    EXPECT_TRUE(t.controller.calls.empty());
  }
}

TEST(QuickMerge, AnEngineThatRefusesLeavesItsMessage) {
  // The engine's message is shown as a failure unless the paste had been sent or the message is
  // just the note that the text was copied; in those two cases no failure is left.
  struct Case {
    std::string message;
    bool sent;
    std::string want;
  } cases[] = {
      {"无法粘贴到目标窗口。", false, "无法粘贴到目标窗口。"},
      {"已复制", false, ""},
      {"whatever", true, ""},
  };
  for (const auto& c : cases) {
    MergePanel t;
    t.controller.refuse = true;
    t.controller.message = c.message;
    t.controller.sent = c.sent;
    t.p->menu = "actions";
    t.p->liveMergeAndApply(true, false);
    ASSERT_TRUE(t.MergeDone());
    EXPECT_EQ(t.p->pasteFailure, c.want) << c.message;
    EXPECT_EQ(t.p->menu, "actions");  // closed only when the engine started
    // The submission succeeded before the engine refused, so the committed id is kept.
    EXPECT_EQ(t.p->mergeCommittedID, "merged-1");
  }
}

// --- the merge's steps, on the stand-in directly ---

struct MergeSteps : ::testing::Test {
  // Calls the merge steps without a panel, frames or a fake clock. The test framework builds a new
  // fixture for each test, so the counters and stored submissions start empty.
  MergeSteps() : service(std::make_shared<testing::FakeService>()), merge(std::make_shared<MergeService>(service)),
                 client("/nonexistent.sock") {
    client.WrapTransport([m = merge](std::shared_ptr<api::Transport>) { return m; });
  }
  static api::HistoryItem record(const std::string& id, std::vector<std::string> mimes) {
    api::HistoryItem it;
    it.id = id;
    it.kind = "text";
    // The position of a type in the list is the part index under which its content must be set.
    for (auto& m : mimes) it.parts.push_back(api::HistoryPart{.available = true, .kind = "text", .mime = m});
    return it;
  }
  runtime::Context ctx = runtime::Context::Background();
  std::shared_ptr<testing::FakeService> service;
  std::shared_ptr<MergeService> merge;
  api::Client client;
};

TEST_F(MergeSteps, TheLimitCountsSeparatorsAndStopsBeforeReadingWhenTheyAloneExceedIt) {
  const size_t limit = kMergeLimit;
  mergeItems items{{"a", record("a", {"text/plain"})}, {"b", record("b", {"text/plain"})},
                   {"c", record("c", {"text/plain"})}};
  // Three ids, two separators of half the limit plus one byte.
  auto got = readMergedTextParts(ctx, client, {"a", "b", "c"}, items, std::string(limit / 2 + 1, ','));
  // Two separators of limit / 2 + 1 bytes come to limit + 2 for an even limit, so the merge fails
  // before a single text is added. The read count of 0 shows that the check comes ahead of the
  // service.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kMergeTooLarge));
  EXPECT_EQ(qpMergeFailureMessage(got.error()), "合并内容超过 16 MiB 上限。");
  EXPECT_EQ(merge->ContentReads(), 0u);

  // Exactly the limit with the separator, then one byte more.
  merge->SetContent("a", 0, "text/plain", std::string(limit - 3, 'x'));
  merge->SetContent("b", 0, "text/plain", "yy");
  got = readMergedTextParts(ctx, client, {"a", "b"}, items, "|");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), limit);
  // The last four bytes are the final "x", the separator and "yy", which shows that nothing was
  // cut off at the limit.
  EXPECT_EQ(got->substr(limit - 4), "x|yy");
  merge->SetContent("b", 0, "text/plain", "yyy");
  got = readMergedTextParts(ctx, client, {"a", "b"}, items, "|");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kMergeTooLarge));
}

TEST_F(MergeSteps, ReadingStopsAtThePartThatPassesTheLimit) {
  mergeItems items{{"a", record("a", {"text/plain"})}, {"b", record("b", {"text/plain"})},
                   {"c", record("c", {"text/plain"})}};
  // The first text leaves ten bytes free and the second brings twenty, so the limit is passed at
  // the second read.
  merge->SetContent("a", 0, "text/plain", std::string(kMergeLimit - 10, 'x'));
  merge->SetContent("b", 0, "text/plain", std::string(20, 'y'));
  merge->SetContent("c", 0, "text/plain", "z");
  const size_t before = merge->ContentReads();
  auto got = readMergedTextParts(ctx, client, {"a", "b", "c"}, items, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kMergeTooLarge));
  EXPECT_EQ(merge->ContentReads() - before, 2u);  // "c" is never read
}

TEST_F(MergeSteps, PartsAreFoundByTheirPlainTextTypeAndFailuresNamedForThePanel) {
  merge->SetContent("t", 0, "text/plain", "one");
  // The plain text of "u" is its second part, so it is stored under index 1. Reading part 0 would
  // find nothing, which proves that the index comes from the record, with the type matched
  // regardless of case.
  merge->SetContent("u", 1, "TEXT/PLAIN", "two");
  merge->SetItem("u", json{{"id", "u"},
                           {"kind", "text"},
                           {"parts", json::array({json{{"available", true}, {"kind", "text"}, {"mime", "text/html"}},
                                                  json{{"available", true}, {"kind", "text"}, {"mime", "TEXT/PLAIN"}}})}});
  mergeItems items{{"t", record("t", {"text/plain;charset=utf-8"})},
                   {"img", record("img", {"image/png"})},
                   {"liar", record("liar", {"text/plain"})},
                   {"gone", record("gone", {"text/plain"})}};
  // The record promises text/plain but the service answers with an image type. The type of the
  // answer is checked as well, so this counts as having no plain text.
  merge->SetContent("liar", 0, "image/png", "PNG");
  // "u" is not among the mirror's items: its record is read from the service.
  auto got = readMergedTextParts(ctx, client, {"t", "u"}, items, "\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "one\ntwo");
  EXPECT_EQ(merge->ItemReads(), 1u);

  // Each id is read after "t", which succeeds, so one bad item fails the whole merge. "gone" has a
  // record but no content; "unknown" is in neither the mirror's items nor the records set on the
  // fake. Both are reported as unavailable.
  struct Case {
    std::string id;
    const ErrorKind* want;
    std::string message;
  } cases[] = {
      {"img", &kMergeNoPlainText, "所选条目缺少纯文本表示，无法合并。"},
      {"liar", &kMergeNoPlainText, "所选条目缺少纯文本表示，无法合并。"},
      {"gone", &kMergeContentUnavailable, "部分已选条目内容不可用，无法合并。"},
      {"unknown", &kMergeContentUnavailable, "部分已选条目内容不可用，无法合并。"},
  };
  for (const auto& c : cases) {
    auto r = readMergedTextParts(ctx, client, {"t", c.id}, items, "\n");
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.id << ": " << r.error().Text();
    EXPECT_EQ(qpMergeFailureMessage(r.error()), c.message) << c.id;
  }
  auto gone = readMergedTextParts(ctx, client, {"gone", "t"}, items, "\n");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "history item content unavailable: content not found");
  // The error is wrapped with a text of its own, yet the service's reason can still be read from
  // it.
  EXPECT_EQ(api::ReasonOf(gone.error()), "not_found");

  // An ended token is the token's error, never "unavailable".
  auto [ended, cancel] = runtime::Context::WithCancel(ctx);
  cancel();
  auto r = readMergedTextParts(ended, client, {"t", "u"}, items, "\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
}

TEST(QuickMergeRules, PlainTextTypesUnconfirmedErrorsAndMessages) {
  struct Mime {
    std::string_view mime;
    // Case, outer blanks and well-formed parameters are accepted. A parameter without a value, as
    // in "text/plain; charset", makes the whole type invalid, and "text/plainx" shows that a
    // matching beginning is not enough.
    bool plain;
  } mimes[] = {{"text/plain", true},        {"TEXT/PLAIN", true},    {"text/plain; charset=utf-8", true},
               {" text/plain ", true},      {"Text/Plain;format=flowed", true}, {"", false},
               {"text/html", false},        {"text/plainx", false},  {"text/plain; charset", false},
               {"application/json", false}};
  for (const auto& m : mimes) EXPECT_EQ(qpIsPlainTextMIME(m.mime), m.plain) << m.mime;

  // Unconfirmed means that the service may have committed although the caller cannot tell, so the
  // id must be kept for a lookup. A refusal with reason "timeout" belongs here even though it is
  // an answer; refusals such as a bad argument or a conflict settle the matter.
  struct Unconfirmed {
    const char* name;
    Error e;
    bool want;
  } errors[] = {
      {"deadline", Error::Of(runtime::kDeadlineExceeded), true},
      {"timeout refusal", api::MakeRefusal("service busy", "timeout", 503), true},
      {"transport failure", Error::New("connection reset by peer"), true},
      {"not running", Error::Of(api::kServiceNotRunning), true},
      {"refusal", api::MakeRefusal("bad snapshot", "invalid_argument", 400), false},
      {"conflict", api::MakeRefusal("busy", "conflict", 409), false},
  };
  for (const auto& u : errors) EXPECT_EQ(isUnconfirmedSubmitError(u.e), u.want) << u.name;

  EXPECT_EQ(qpMergeFailureMessage(Error::Of(runtime::kDeadlineExceeded)), "合并操作超时，请重试。");
  EXPECT_EQ(qpMergeFailureMessage(Error::Of(kMergeCommitFailed)), "合并粘贴失败，请重试。");
  EXPECT_EQ(qpMergeFailureMessage(Error::New("anything")), "合并粘贴失败，请重试。");
  const std::string id = qpMergeRequestID();
  EXPECT_TRUE(isMergeRequestID(id)) << id;
  EXPECT_NE(qpMergeRequestID(), id);
}

TEST_F(MergeSteps, AnUnconfirmedSubmissionIsLookedUpFirst) {
  merge->SetContent("t", 0, "text/plain", "one");
  merge->SetContent("u", 0, "text/plain", "two");
  mergeItems items{{"t", record("t", {"text/plain"})}, {"u", record("u", {"text/plain"})}};
  // The service never saw it: the same id is sent.
  mergeOutcome o = fetchAndSubmitMergedText(ctx, client, "qp-merge-00000000000000aa", true, {"t", "u"}, items, "\n");
  // The flag true marks the given id as unconfirmed, so it is looked up before anything is sent.
  // The service answers 404, after which the texts are read and posted under that same id.
  ASSERT_FALSE(o.error) << o.error->Text();
  EXPECT_EQ(o.requestID, "qp-merge-00000000000000aa");
  ASSERT_EQ(merge->Received().size(), 1u);
  EXPECT_EQ(merge->Received()[0]["request_id"], "qp-merge-00000000000000aa");
  // Committed: its id, with no read and no submission.
  const size_t reads = merge->ContentReads();
  o = fetchAndSubmitMergedText(ctx, client, "qp-merge-00000000000000aa", true, {"t", "u"}, items, "\n");
  // The lookup now finds the commit made above, and its history id is returned. The unchanged read
  // and submission counts show that the work was not done a second time.
  EXPECT_EQ(o.historyID, "merged-1");
  EXPECT_EQ(merge->ContentReads(), reads);
  EXPECT_EQ(merge->Received().size(), 1u);
  // Failed: a new id.
  merge->SetSubmit(MergeService::Submit::kFailed);
  o = fetchAndSubmitMergedText(ctx, client, "qp-merge-00000000000000bb", false, {"t", "u"}, items, "\n");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->Is(kMergeCommitFailed));
  // The failure is known, so no id is handed back for a retry.
  EXPECT_EQ(o.requestID, "");
  // The fake stored phase "failed" for this id. The lookup therefore succeeds, and its outcome
  // carries a newly made id, because submitting the old one again would just return the stored
  // failure.
  mergeOutcome looked = resolveUnconfirmedMerge(ctx, client, "qp-merge-00000000000000bb");
  EXPECT_FALSE(looked.error);
  EXPECT_NE(looked.requestID, "qp-merge-00000000000000bb");
  EXPECT_TRUE(looked.requestID.starts_with("qp-merge-"));
  // The lookup itself fails: the attempt ends there, still unconfirmed.
  merge->SetSubmit(MergeService::Submit::kCommit);
  merge->BreakLookups();
  // Counts attempts and not received bodies, so that even a POST lost on the way would be noticed.
  // With the lookup broken, posting could commit the same text twice, so the attempt stops and
  // keeps its id for the next try.
  const size_t posts = merge->Attempts().size();
  o = fetchAndSubmitMergedText(ctx, client, "qp-merge-00000000000000cc", true, {"t", "u"}, items, "\n");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.unconfirmed);
  EXPECT_EQ(o.requestID, "qp-merge-00000000000000cc");
  EXPECT_EQ(merge->Attempts().size(), posts);
}

}  // namespace
}  // namespace kivo::desktopui
