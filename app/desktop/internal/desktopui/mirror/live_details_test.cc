#include "app/desktop/internal/desktopui/mirror/live_details.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_image_requests.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/encoding/encoding.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::FakeItem;
using testing::FakePart;
using testing::LocalMs;
using testing::Window;
namespace fx = imagepreview::testing;

std::vector<entry> rowsOf(int n) {
  std::vector<entry> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)].id = fmt::format("r{}", i);
  return rows;
}

std::vector<std::string> idsOf(std::initializer_list<int> rows) {
  std::vector<std::string> out;
  for (int r : rows) out.push_back(fmt::format("r{}", r));
  return out;
}

TEST(DetailPolicy, WindowIsVisibleRowsThenTenAboveThenTenBelow) {
  struct Case {
    const char* name;
    int rows, first, last;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no visible rows", 30, -1, -1, {}},
      {"last before first", 30, 5, 4, {}},
      {"first past the rows", 3, 3, 5, {}},
      {"top of a short list", 3, 0, 1, idsOf({0, 1, 2})},
      {"last clamped", 4, 2, 9, idsOf({2, 3, 0, 1})},
      {"middle", 40, 15, 16,
       idsOf({15, 16, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26})},
  };
  for (const auto& c : cases) EXPECT_EQ(detailWindowOf(rowsOf(c.rows), c.first, c.last), c.want) << c.name;
}

TEST(DetailPolicy, BudgetEdgeHalvesAtItsBoundaries) {
  const std::pair<size_t, int> cases[] = {{0, 256},  {41, 256}, {42, 128},  {168, 128}, {169, 64},
                                          {667, 64}, {668, 32}, {2519, 32}, {2520, 16}, {100000, 16}};
  for (auto [ids, edge] : cases) EXPECT_EQ(detailBudgetEdge(ids), edge) << ids << " ids";
}

TEST(DetailPolicy, PictureSatisfiesOnlyAnEdgeOfItsOwnKindNoLargerThanWanted) {
  struct Case {
    int picture, wanted;
    bool ok;
  };
  const Case cases[] = {{0, 0, true},     {0, 128, false},  {128, 0, false},
                        {128, 128, true}, {128, 256, true}, {256, 128, false}};
  for (auto c : cases) EXPECT_EQ(pictureSatisfies(c.picture, c.wanted), c.ok) << c.picture << " for " << c.wanted;
}

TEST(DetailTexts, TitlesAndTextRepairs) {
  EXPECT_EQ(cutTitle(std::string(90, 'a')), std::string(90, 'a'));
  EXPECT_EQ(cutTitle(std::string(91, 'a')), std::string(90, 'a') + "…");
  std::string han;
  for (int i = 0; i < 95; ++i) han += "字";
  std::string want;
  for (int i = 0; i < 90; ++i) want += "字";
  EXPECT_EQ(cutTitle(han), want + "…");
  EXPECT_EQ(validText("ok\xff!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(htmlPlainText("<p>Hello &amp; <b>bye</b></p><p>next</p><script>x()</script>"), "Hello & bye\nnext");
}

TEST(EntryProjection, FormatDateByLocalDay) {
  const int64_t now = LocalMs(2026, 3, 10, 12, 0);
  struct Case {
    int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {LocalMs(2026, 3, 10, 0, 0), "今天 00:00"},
      {LocalMs(2026, 3, 10, 14, 5), "今天 14:05"},  // later today, even in the future
      {LocalMs(2026, 3, 12, 9, 0), "今天 09:00"},   // a future day counts as today
      {LocalMs(2026, 3, 9, 23, 59), "昨天 23:59"},
      {LocalMs(2026, 3, 9, 0, 0), "昨天 00:00"},
      {LocalMs(2026, 3, 8, 23, 59), "2026-03-08 23:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDateAt(c.ms, now), c.want);
}

TEST(EntryProjection, KindTitleSourceAndTags) {
  struct Case {
    std::string kind, origin, device, plugin;
    std::string title, source, backend;
  };
  const Case cases[] = {
      {"files", "local_system", "", "", "文件", "local", ""},
      {"image", "peer", "dev-7", "", "图片", "dev-7", ""},
      {"directory", "migration", "dev-7", "", "目录快照", "migration", ""},
      {"directory_reference", "external", "", "ext.box", "源目录引用", "external", "ext.box"},
      {"text", "local_system", "", "", "文本", "local", ""},
      {"link", "local_system", "", "", "文本", "local", ""},
  };
  for (const auto& c : cases) {
    api::HistoryItem it;
    it.kind = c.kind;
    it.origin = c.origin;
    it.device_id = c.device;
    it.plugin_id = c.plugin;
    entry e = projectHistory(it);
    EXPECT_EQ(e.title, c.title) << c.kind;
    EXPECT_TRUE(e.generatedTitle);
    EXPECT_EQ(e.source, c.source) << c.kind;
    EXPECT_EQ(e.sourceBackendID, c.backend) << c.kind;
  }
  api::HistoryItem tagged;
  tagged.tags = {"work", "favorite"};
  tagged.source_application = nlohmann::json{{"identifier", "org.gnome.TextEditor"}, {"name", "  "}};
  entry e = projectHistory(tagged);
  EXPECT_EQ(e.tags, std::vector<std::string>{"work"});
  EXPECT_TRUE(e.pinned);
  EXPECT_EQ(e.sourceAppID, "org.gnome.TextEditor");
  EXPECT_EQ(e.sourceAppName, "org.gnome.TextEditor");  // a blank name falls back to the identifier
  EXPECT_EQ(e.sourceAppIcon, nullptr);
}

TEST(EntryProjection, SourceAppIconCheck) {
  const std::string small = fx::Png(16, 16);
  ASSERT_NE(sourceAppIconOf(small), nullptr);
  EXPECT_EQ(sourceAppIconOf(small)->width(), 16);
  EXPECT_EQ(sourceAppIconOf(fx::Png(129, 10)), nullptr);                   // too wide
  EXPECT_EQ(sourceAppIconOf(fx::Jpeg(16, 16)), nullptr);                   // not a PNG
  EXPECT_EQ(sourceAppIconOf(small.substr(0, small.size() / 2)), nullptr);  // does not decode
  // 20,000 bytes: refused on size, with the name and identifier still shown.
  std::string big = small + std::string(20000 - small.size(), '\0');
  EXPECT_EQ(sourceAppIconOf(big), nullptr);
  api::HistoryItem it;
  it.source_application = nlohmann::json{
      {"identifier", "org.x"},
      {"name", "X"},
      {"icon_png", encoding::Base64StdEncode(std::vector<uint8_t>(big.begin(), big.end()))}};
  entry e = projectHistory(it);
  EXPECT_EQ(e.sourceAppIcon, nullptr);
  EXPECT_EQ(e.sourceAppName, "X");
  EXPECT_EQ(e.sourceAppID, "org.x");
  it.source_application->at("icon_png") = encoding::Base64StdEncode(std::vector<uint8_t>(small.begin(), small.end()));
  EXPECT_NE(projectHistory(it).sourceAppIcon, nullptr);
}

// --- one entry's content, read from the stand-in ---

class LoadEntryTest : public ::testing::Test {
 protected:
  LoadEntryTest() : w(false) {}

  api::HistoryItem record(const std::string& id) {
    auto r = w.client.GetHistory(runtime::Context::Background(), id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : api::HistoryItem{};
  }
  entry load(const std::string& id, int edge = 64) {
    return loadSearchEntry(runtime::Context::Background(), w.client, edge, record(id));
  }
  std::string addText(std::string bytes, std::string kind = "text", std::string mime = "text/plain",
                      int64_t cutAfter = -1) {
    FakeItem it;
    it.kind = std::move(kind);
    it.parts.push_back(FakePart{"text", std::move(mime), "", std::move(bytes), cutAfter});
    return w.service->AddItem(std::move(it));
  }

  Window w;
};

TEST_F(LoadEntryTest, TextUpToItsLimitAndOneByteMore) {
  const std::string exact(static_cast<size_t>(kTextContentLimit), 'x');
  entry ok = load(addText(exact));
  EXPECT_EQ(ok.contentError, "");
  EXPECT_EQ(ok.text.size(), exact.size());
  EXPECT_FALSE(ok.textCut);
  EXPECT_FALSE(ok.generatedTitle);
  EXPECT_EQ(ok.title, std::string(90, 'x') + "…");

  // Beside the selection a longer text keeps its first 1 MiB, cut where a
  // character starts; the selection (full size) reads it whole, up to its
  // own limit.
  const std::string han = "文";  // three bytes, the last of them past 1 MiB
  const std::string straddling = std::string(static_cast<size_t>(kTextContentLimit) - 2, 'a') + han + "tail";
  const std::string selectedMost(static_cast<size_t>(kSelectedTextLimit), 's');
  struct Case {
    const char* name;
    const std::string& bytes;
    int edge;
    size_t size;  // of the text shown; 0 with the size error
    bool cut;
  };
  const std::string over = exact + "y";
  const std::string selectedOver = selectedMost + "y";
  const Case cases[] = {
      {"one byte over, beside the selection", over, 64, exact.size(), true},
      {"a character across the limit", straddling, 64, exact.size() - 2, true},
      {"one byte over, selected", over, 0, over.size(), false},
      {"the selection's limit", selectedMost, 0, selectedMost.size(), false},
      {"one byte over the selection's limit", selectedOver, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry e = load(addText(c.bytes), c.edge);
    EXPECT_EQ(e.textCut, c.cut);
    EXPECT_EQ(e.text.size(), c.size);
    if (c.size == 0) {
      EXPECT_EQ(e.contentError, kContentTooLarge);
      EXPECT_TRUE(e.generatedTitle);
      continue;
    }
    EXPECT_EQ(e.contentError, "");
    EXPECT_EQ(e.text, c.bytes.substr(0, c.size));
    EXPECT_EQ(e.text.find("\xEF\xBF\xBD"), std::string::npos) << "no character was broken";
  }
}

TEST(DetailTexts, ACutEndsWhereACharacterStarts) {
  const std::string s = "ab文d";  // 文 takes bytes 2 to 4
  const size_t cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {6, 6}, {99, 6}};
  for (const auto& c : cases) EXPECT_EQ(textCutAt(s, c[0]), c[1]) << "limit " << c[0];
}

TEST_F(LoadEntryTest, TextFailuresAreShownNotRaised) {
  // The connection breaks in the middle of the content.
  entry cut = load(addText(std::string(200'000, 'z'), "text", "text/plain", 100'000));
  EXPECT_EQ(cut.contentError, kContentReadFailed);
  EXPECT_EQ(cut.text, "");

  // The service refuses the content.
  const std::string gone = addText("hello");
  w.service->Refuse("GET /v1/history/" + gone + "/content", 404, "not_found");
  EXPECT_EQ(load(gone).contentError, kContentGone);
  w.service->ClearRefusals();

  // No part to show.
  EXPECT_EQ(load(addText("<b>x</b>", "link", "text/html")).contentError, kNoContentPreview);
}

TEST_F(LoadEntryTest, TextContentShapes) {
  entry html = load(addText("<p>Hi <i>there</i></p>", "text", "text/html"));
  EXPECT_EQ(html.contentError, "");
  EXPECT_EQ(html.rich, "<p>Hi <i>there</i></p>");
  EXPECT_EQ(html.text, "Hi there");
  EXPECT_EQ(html.title, "Hi there");

  entry bad = load(
      addText("  a\xff"
              "b  "));
  EXPECT_EQ(bad.text,
            "  a\xEF\xBF\xBD"
            "b  ");
  EXPECT_EQ(bad.title,
            "a\xEF\xBF\xBD"
            "b");

  const std::string code = "您的验证码 482913，五分钟内有效";
  entry otp = load(addText(code));
  ASSERT_TRUE(otp.verificationCandidate.has_value());
  EXPECT_EQ(code.substr(otp.verificationCandidate->first,
                        otp.verificationCandidate->second - otp.verificationCandidate->first),
            "482913");
  // Only text items carry a code.
  EXPECT_FALSE(load(addText(code, "link")).verificationCandidate.has_value());
}

nlohmann::json manifest(int entries) {
  nlohmann::json m{{"roots", nlohmann::json::array({{{"name", "proj"}, {"directory", true}}})},
                   {"entries", nlohmann::json::array()}};
  m["entries"].push_back({{"root", 0}, {"path", ""}, {"directory", true}});
  for (int i = 0; i < entries; ++i) {
    bool dir = i % 5 == 0;
    m["entries"].push_back({{"root", 0},
                            {"path", dir ? fmt::format("d{}", i) : fmt::format("d0/f{}", i)},
                            {"directory", dir},
                            {"file", !dir},
                            {"size", dir ? 0 : 10}});
  }
  return m;
}

TEST_F(LoadEntryTest, DirectorySnapshotListsTwoHundredRowsAndCountsAll) {
  FakeItem it;
  it.kind = "directory";
  it.parts.push_back(FakePart{"file", std::string(kDirectoryManifestMIME), "m.json", manifest(250).dump()});
  entry e = load(w.service->AddItem(it));
  EXPECT_EQ(e.contentError, "");
  ASSERT_TRUE(e.folder.has_value());
  EXPECT_EQ(e.folder->rows.size(), kManifestRows);
  EXPECT_TRUE(e.folder->truncated);
  EXPECT_EQ(e.folder->dirs, 50);
  EXPECT_EQ(e.folder->files, 200);
  EXPECT_EQ(e.folder->bytes, 2000);
  EXPECT_EQ(e.folder->rows[1].depth, 1);
  EXPECT_EQ(e.folder->rows[1].name, "f1");
  EXPECT_EQ(e.folder->names, std::vector<std::string>{"proj"});
  EXPECT_EQ(e.title, "proj");
  EXPECT_FALSE(e.generatedTitle);
  EXPECT_EQ(e.text, std::string("proj\n") + std::string(kSnapshotNote));
  EXPECT_FALSE(e.folder->reference);
}

TEST_F(LoadEntryTest, DirectoryManifestOverItsLimitOrMalformedIsUnavailable) {
  for (const std::string& bytes : {std::string("{\"roots\":[]") + std::string(kManifestLimit, ' ') + "}",
                                   std::string("{\"roots\": 3}"), std::string("not json")}) {
    FakeItem it;
    it.kind = "directory";
    it.parts.push_back(FakePart{"file", std::string(kDirectoryManifestMIME), "", bytes});
    entry e = load(w.service->AddItem(it));
    EXPECT_EQ(e.contentError, kDirectoryUnavailable) << bytes.substr(0, 20);
    ASSERT_TRUE(e.folder.has_value());
    EXPECT_TRUE(e.folder->rows.empty());
  }
}

TEST_F(LoadEntryTest, DirectoryReferenceKeepsNamesWhenTheLiveListingFails) {
  FakeItem it;
  it.kind = "directory_reference";
  it.parts.push_back(FakePart{"file", "inode/directory", "src", ""});
  it.folder = {{"entries", nlohmann::json::array({{{"name", "a.txt"}, {"directory", false}, {"size", 4}},
                                                  {{"name", "lib"}, {"directory", true}, {"size", 0}}})},
               {"truncated", true}};
  const std::string id = w.service->AddItem(it);
  entry listed = load(id);
  ASSERT_TRUE(listed.folder.has_value());
  EXPECT_TRUE(listed.folder->reference);
  EXPECT_EQ(listed.folder->rows.size(), 2u);
  EXPECT_EQ(listed.folder->files, 1);
  EXPECT_EQ(listed.folder->dirs, 1);
  EXPECT_TRUE(listed.folder->truncated);
  EXPECT_EQ(listed.text, std::string("src\n") + std::string(kReferenceNote));

  w.service->Refuse("GET /v1/history/" + id + "/folder", 500, "internal");
  entry failed = load(id);
  ASSERT_TRUE(failed.folder.has_value());
  EXPECT_TRUE(failed.folder->listError);
  EXPECT_EQ(failed.folder->names, std::vector<std::string>{"src"});
  EXPECT_TRUE(failed.folder->rows.empty());
}

TEST_F(LoadEntryTest, FilesGetAPictureOnlyFromOneSmallEnoughFile) {
  FakeItem two;
  two.kind = "files";
  two.parts.push_back(FakePart{"file", "image/png", "a.png", fx::Png(20, 10)});
  two.parts.push_back(FakePart{"file", "text/plain", "b.txt", "b"});
  entry e = load(w.service->AddItem(two));
  EXPECT_EQ(e.picture, nullptr);
  EXPECT_EQ(e.text, "a.png\nb.txt");
  EXPECT_EQ(e.title, "a.png");
  EXPECT_FALSE(e.generatedTitle);

  FakeItem one;
  one.kind = "files";
  // Declared as anything: files are sniffed.
  one.parts.push_back(FakePart{"file", "application/octet-stream", "shot", fx::Png(300, 100)});
  entry pic = load(w.service->AddItem(one), 64);
  ASSERT_NE(pic.picture, nullptr);
  EXPECT_EQ(pic.picture->edge, 64);
  EXPECT_EQ(pic.picture->width, 300);
  EXPECT_EQ(pic.image, pic.picture->bitmap);

  FakeItem big;
  big.kind = "files";
  big.parts.push_back(FakePart{"file", "image/png", "big.png",
                               fx::Png(30, 30) + std::string(static_cast<size_t>(kFilePictureLimit), '\0')});
  entry none = load(w.service->AddItem(big));
  EXPECT_EQ(none.picture, nullptr);
  EXPECT_EQ(none.text, "big.png");
}

TEST_F(LoadEntryTest, ImageAtTheWantedEdgeAndWithoutAPartToShow) {
  FakeItem img;
  img.kind = "image";
  img.parts.push_back(FakePart{"image", "image/png", "", fx::Png(400, 200)});
  const std::string id = w.service->AddItem(img);
  entry thumb = load(id, 128);
  ASSERT_NE(thumb.picture, nullptr) << thumb.contentError << thumb.previewError;
  EXPECT_EQ(thumb.picture->edge, 128);
  EXPECT_EQ(thumb.picture->bitmap->width(), 128);
  entry full = load(id, 0);
  ASSERT_NE(full.picture, nullptr);
  EXPECT_EQ(full.picture->edge, 0);
  EXPECT_EQ(full.picture->bitmap->width(), 400);

  FakeItem none;
  none.kind = "image";
  none.parts.push_back(FakePart{"image", "image/x-unknown", "", "??"});
  EXPECT_EQ(load(w.service->AddItem(none)).contentError, kNoContentPreview);
}

TEST_F(LoadEntryTest, AnEndedTokenWhileWaitingForTheImageSlotIsAReadFailure) {
  FakeItem img;
  img.kind = "image";
  img.parts.push_back(FakePart{"image", "image/png", "", fx::Png(4, 4)});
  const auto item = record(w.service->AddItem(img));
  ASSERT_TRUE(imageRequests().acquire(runtime::Context::Background(), false).has_value());
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&] {
    base::testing::WaitUntil([] { return imageRequests().waiting() == 1; }, 10s);
    cancel();
  });
  entry e = loadSearchEntry(ctx, w.client, 64, item);
  t.join();
  imageRequests().release();
  EXPECT_EQ(e.contentError, kContentReadFailed);
  EXPECT_EQ(e.picture, nullptr);
  // The slot is free again.
  ASSERT_TRUE(imageRequests().acquire(runtime::Context::Background(), false).has_value());
  imageRequests().release();
}

// --- the detail pass in a window ---

const entry* rowOf(const viewState& v, const std::string& id) {
  for (const auto& e : v.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

size_t obsoleteReads(const liveState& s) {
  size_t n = 0;
  for (const auto& [id, r] : s.details.reads) n += r.obsolete ? 1 : 0;
  return n;
}

TEST(DetailPass, TheSelectionIsReadAndMergedIntoItsRow) {
  Window w;
  w.service->Add(3);
  w.Settle();
  ASSERT_EQ(w.view.selected, "i3");
  const entry* row = rowOf(w.view, "i3");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text, "clip 3");
  EXPECT_TRUE(w.live.details.content.contains("i3"));
  // Without visible rows only the selection is read.
  EXPECT_EQ(w.live.details.content.size(), 1u);
  EXPECT_FALSE(w.live.details.busy);
  EXPECT_EQ(w.live.details.loadingSince, runtime::TimePoint{});
  EXPECT_GT(w.live.details.contentSerial, 0u);
  EXPECT_EQ(w.service->Count("GET /v1/history/i3/content"), 1u);

  // A finished detail is not read again.
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/history/i3/content"), 1u);
}

TEST(DetailPass, ACutOrRefusedReadIsMergedWithItsText) {
  Window w;
  FakeItem cut;
  cut.parts.push_back(FakePart{"text", "text/plain", "", std::string(5000, 'c'), 10});
  const std::string cutID = w.service->AddItem(cut);
  const std::string refusedID = w.service->AddItem(FakeItem{});
  w.service->Refuse("GET /v1/history/" + refusedID + "/content", 410, "gone");
  w.Settle();
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 1);
  w.Settle();
  ASSERT_NE(rowOf(w.view, cutID), nullptr);
  EXPECT_EQ(rowOf(w.view, cutID)->contentError, kContentReadFailed);
  EXPECT_EQ(rowOf(w.view, refusedID)->contentError, kContentGone);
}

// Lets held requests go when a test ends early, so that closing the window
// can join its tasks.
struct OpenAtEnd {
  testing::FakeService& s;
  ~OpenAtEnd() { s.Open(); }
};

TEST(DetailPass, AtMostFourReadsAndTheSelectionWaitsForACancelledOne) {
  Window w;
  OpenAtEnd guard{*w.service};
  w.service->Add(30);
  for (int i = 1; i <= 30; ++i) w.service->HoldThroughCancel(fmt::format("GET /v1/history/i{}/content", i));
  ASSERT_TRUE(w.FramesUntil([&] { return w.live.history.loaded; }));
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 9);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Waiting() == 4; }));
  for (int i = 0; i < 5; ++i) pollMirror(w.live, w.view);
  EXPECT_EQ(w.live.details.reads.size(), kDetailReadsMax);
  EXPECT_EQ(w.service->Waiting(), 4u);
  EXPECT_TRUE(w.live.details.reads.contains("i30"));  // the selection first
  EXPECT_EQ(obsoleteReads(w.live), 0u);

  // Selecting a row without a read gives one neighbour read up; the
  // selection starts only after that read has reported back.
  w.view.selectEntry("i21");
  pollMirror(w.live, w.view);
  EXPECT_EQ(obsoleteReads(w.live), 1u);
  EXPECT_TRUE(w.live.details.busy);
  EXPECT_NE(w.live.details.loadingSince, runtime::TimePoint{});
  for (int i = 0; i < 5; ++i) pollMirror(w.live, w.view);
  EXPECT_FALSE(w.live.details.reads.contains("i21"));
  EXPECT_LE(w.live.details.reads.size(), kDetailReadsMax);

  w.service->Open();
  ASSERT_TRUE(w.FramesUntil([&] {
    EXPECT_LE(w.live.details.reads.size(), kDetailReadsMax);
    return w.live.details.content.contains("i21");
  }));
  EXPECT_FALSE(w.live.details.busy);
  EXPECT_EQ(rowOf(w.view, "i21")->text, "clip 21");
  w.Settle();
  // The twenty rows of the window, the selection among them.
  EXPECT_EQ(w.live.details.content.size(), 20u);
  // The cancelled read was read again; the rest once each.
  EXPECT_EQ(w.service->Count("GET /v1/history/i27/content"), 2u);
  EXPECT_EQ(w.service->Count("GET /v1/history/i28/content"), 1u);
}

// A row's title taken from the clip is the user's own words: never looked
// up in the catalogue, so a clip that reads like one of the program's texts
// is not translated, and the catalogue does not keep every title it saw.
TEST(EntryProjection, AClipsOwnTextIsItsTitleInEveryLanguage) {
  Window w;
  w.view.language = "en";
  FakeItem it;
  it.text = "今天";  // a text of the catalogue ("Today")
  const std::string id = w.service->AddItem(it);
  w.Settle();
  const entry* row = rowOf(w.view, id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->title, "今天");
  EXPECT_FALSE(row->generatedTitle);
  EXPECT_EQ(entryTitle(w.view, *row), "今天") << "the clip's words, not the catalogue's";
}

// The list asks for the pass again once it knows its rows and once its
// clicks are taken, after the frame's own pass: what moved in between is
// read in that same frame, however little it was.
TEST(DetailPass, APassLaterInTheFrameReadsWhatMovedSinceTheFramesPass) {
  struct Case {
    const char* name;
    std::function<void(Window&)> move;
    const char* read;  // the id whose read must start
  } cases[] = {
      {"the selection", [](Window& w) { w.view.selectEntry("i5"); }, "i5"},
      {"the rows in view",
       [](Window& w) { w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 22, 27); }, "i8"},
      {"a detail dropped", [](Window& w) { w.live.details.drop(w.live.history, historyRowsOf(w.view), "i28"); }, "i28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.service->Add(30);
    w.Settle();
    w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 9);
    w.Settle();
    ASSERT_TRUE(w.live.details.content.contains("i28"));
    ASSERT_FALSE(w.live.details.content.contains("i5"));
    ASSERT_FALSE(w.live.details.content.contains("i8"));
    // One frame: its pass, then what the view moved, then the list's.
    pollMirror(w.live, w.view);
    ASSERT_TRUE(w.live.details.reads.empty());
    c.move(w);
    w.live.details.passAgain(w.live, historyRowsOf(w.view));
    EXPECT_TRUE(w.live.details.reads.contains(c.read));
    w.Settle();
    EXPECT_TRUE(w.live.details.content.contains(c.read));
  }
}

// Image items whose pictures show the edge they were read at.
void addImages(testing::FakeService& s, int n) {
  for (int i = 0; i < n; ++i) {
    FakeItem it;
    it.kind = "image";
    it.parts.push_back(FakePart{"image", "image/png", "", fx::Png(300, 300)});
    s.AddItem(std::move(it));
  }
}

int edgeOf(const liveState& s, const std::string& id) {
  auto d = s.details.content.find(id);
  if (d == s.details.content.end() || !d->second.picture) return -1;
  return d->second.picture->edge;
}

TEST(DetailPass, ThumbnailsFollowTheBudgetDownButNotBackUp) {
  Window w;
  addImages(*w.service, 60);
  w.Settle();
  ASSERT_EQ(w.view.selected, "i60");
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 9);  // 20 ids
  w.Settle();
  EXPECT_EQ(edgeOf(w.live, "i60"), 0);  // the selection, on the history page
  EXPECT_EQ(edgeOf(w.live, "i55"), 256);
  EXPECT_EQ(w.service->Count("GET /v1/history/i55/content"), 1u);

  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 31);  // 42 ids
  ASSERT_EQ(w.live.details.window.size(), 42u);
  EXPECT_FALSE(w.live.details.content.contains("i55"));  // dropped at once
  EXPECT_EQ(rowOf(w.view, "i55")->picture, nullptr);
  w.Settle();
  EXPECT_EQ(edgeOf(w.live, "i55"), 128);
  EXPECT_EQ(edgeOf(w.live, "i60"), 0);
  EXPECT_EQ(rowOf(w.view, "i55")->picture->edge, 128);
  EXPECT_EQ(w.service->Count("GET /v1/history/i55/content"), 2u);

  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 9);
  w.Settle();
  EXPECT_EQ(edgeOf(w.live, "i55"), 128);  // a smaller one stays
  EXPECT_EQ(w.service->Count("GET /v1/history/i55/content"), 2u);
  // Rows that left the window lost their details.
  EXPECT_FALSE(w.live.details.content.contains("i20"));
}

// The list moved by a row and back, as a wheel turned a little each way
// does: the row at the window's edge keeps its detail and is read once;
// rows well away from the window lose theirs.
TEST(DetailPass, ARowAtTheWindowsEdgeKeepsItsDetailWhileTheListMovesByARow) {
  Window w;
  w.service->Add(40);
  w.Settle();
  ASSERT_EQ(w.view.entries.size(), 40u);
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 5, 14);  // the window: rows 0 to 24
  w.Settle();
  const std::string edge = w.view.entries[24].id;
  ASSERT_TRUE(w.live.details.content.contains(edge));
  for (int i = 0; i < 3; ++i) {
    w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 4, 13);  // rows 0 to 23
    w.Settle();
    EXPECT_TRUE(w.live.details.content.contains(edge));
    ASSERT_NE(rowOf(w.view, edge), nullptr);
    EXPECT_FALSE(rowOf(w.view, edge)->text.empty());
    w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 5, 14);
    w.Settle();
  }
  EXPECT_EQ(w.service->Count("GET /v1/history/" + edge + "/content"), 1u);

  const std::string away = w.view.entries[5].id;
  ASSERT_TRUE(w.live.details.content.contains(away));
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 30, 39);  // rows 20 to 39
  w.Settle();
  EXPECT_FALSE(w.live.details.content.contains(away));
  EXPECT_TRUE(rowOf(w.view, away)->text.empty());
  EXPECT_TRUE(w.live.details.content.contains(w.view.entries[16].id)) << "four rows above the window";
  EXPECT_FALSE(w.live.details.content.contains(w.view.entries[15].id));

  // A list of rows of its own (every other held row): its window is no run
  // of the held rows, and the rows kept are those near any of its rows.
  std::vector<entry> some;
  for (size_t i = 0; i < w.view.entries.size(); i += 2) some.push_back(w.view.entries[i]);
  w.live.details.prefetch(w.live, historyRowsOf(w.view), some, 0, 3);  // held rows 0 to 26, the even ones
  w.Settle();
  EXPECT_TRUE(w.live.details.content.contains(w.view.entries[17].id));
  EXPECT_TRUE(w.live.details.content.contains(w.view.entries[30].id)) << "four rows below the window's last";
  EXPECT_FALSE(w.live.details.content.contains(w.view.entries[31].id));
}

// Scrolled on while every slot is taken: the picture reads still waiting
// for the image gate whose rows left the view give way to rows in view
// before they read a byte; the read holding the gate goes on, and a row in
// view never gives way to another.
TEST(DetailPass, PictureReadsWaitingForTheGateGiveWayToRowsInViewOnceTheirRowsLeaveIt) {
  Window w;
  OpenAtEnd guard{*w.service};
  addImages(*w.service, 60);
  w.Settle();
  ASSERT_EQ(edgeOf(w.live, w.view.selected), 0);
  const auto id = [&](int row) { return w.view.entries[static_cast<size_t>(row)].id; };
  const auto content = [&](int row) { return "GET /v1/history/" + id(row) + "/content"; };
  // The service holds the content of rows 10 to 13: whichever read takes
  // the image gate first holds it, the other three wait for it.
  for (int row = 10; row <= 13; ++row) w.service->HoldThroughCancel(content(row));
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 10, 13);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Waiting() == 1 && imageRequests().waiting() == 3; }));
  int holder = -1;
  for (int row = 10; row <= 13; ++row) {
    ASSERT_TRUE(w.live.details.reads.contains(id(row))) << row;
    if (w.service->Count(content(row)) == 1) holder = row;
  }
  ASSERT_NE(holder, -1);
  EXPECT_EQ(obsoleteReads(w.live), 0u);

  // Rows 10 to 13 are above the view now, still in the window: the three
  // waiting reads give way, the one holding the gate goes on.
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 14, 17);
  EXPECT_EQ(obsoleteReads(w.live), 3u);
  EXPECT_FALSE(w.live.details.reads.at(id(holder)).obsolete);
  ASSERT_TRUE(w.FramesUntil([&] {
    return w.live.details.reads.contains(id(14)) && w.live.details.reads.contains(id(15)) &&
           w.live.details.reads.contains(id(16)) && imageRequests().waiting() == 3;
  }));
  for (int i = 0; i < 5; ++i) pollMirror(w.live, w.view);
  EXPECT_EQ(obsoleteReads(w.live), 0u);  // row 17 waits: no row in view gives way
  EXPECT_FALSE(w.live.details.reads.contains(id(17)));
  for (int row = 10; row <= 13; ++row) {
    if (row != holder) {
      EXPECT_EQ(w.service->Count(content(row)), 0u) << row;
    }
  }

  w.service->Open();
  w.Settle();
  for (int row = 10; row <= 17; ++row) EXPECT_EQ(edgeOf(w.live, id(row)), 256) << row;
  // Each read once: the ones that gave way had fetched nothing.
  for (int row = 10; row <= 13; ++row) EXPECT_EQ(w.service->Count(content(row)), 1u) << row;
}

TEST(DetailPass, SelectingAThumbnailReadsItAtFullSizeAndReleasingDropsIt) {
  Window w;
  OpenAtEnd guard{*w.service};
  addImages(*w.service, 5);
  w.Settle();
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 4);
  w.Settle();
  ASSERT_EQ(edgeOf(w.live, "i3"), 256);
  w.service->Hold("GET /v1/history/i3/content");
  w.view.selectEntry("i3");
  pollMirror(w.live, w.view);
  EXPECT_FALSE(w.live.details.content.contains("i3"));
  EXPECT_TRUE(w.live.details.busy);
  ASSERT_TRUE(w.live.details.reads.contains("i3"));
  EXPECT_EQ(w.live.details.reads["i3"].edge, 0);
  w.service->Open();
  w.Settle();
  EXPECT_EQ(edgeOf(w.live, "i3"), 0);
  EXPECT_FALSE(w.live.details.busy);

  // Leaving the history workspace gives the full-size picture back; off the
  // history page the selection is a thumbnail like the others.
  w.view.page = "devices";
  w.live.details.releaseSelectedOriginal(w.live.history, historyRowsOf(w.view));
  EXPECT_FALSE(w.live.details.content.contains("i3"));
  EXPECT_EQ(rowOf(w.view, "i3")->picture, nullptr);
  w.Settle();
  EXPECT_EQ(edgeOf(w.live, "i3"), 256);
}

// A text longer than a row beside the selection holds: its start while it
// is beside the selection, whole once selected, and its start again once
// the selection moved on, so the window holds one whole long text at most.
TEST(DetailPass, ALongTextIsHeldWholeOnlyWhileItIsTheSelection) {
  Window w;
  std::string text;
  for (int line = 0; text.size() < 2 * static_cast<size_t>(kTextContentLimit); ++line) {
    text += fmt::format("line {}\n", line);
  }
  FakeItem long_;
  long_.parts.push_back(FakePart{"text", "text/plain", "", text, -1});
  const std::string id = w.service->AddItem(long_);
  w.service->Add(2);
  w.Settle();
  ASSERT_NE(w.view.selected, id);
  w.live.details.prefetch(w.live, historyRowsOf(w.view), w.view.entries, 0, 2);
  w.Settle();
  ASSERT_TRUE(w.live.details.content.contains(id));
  EXPECT_TRUE(w.live.details.content[id].textCut);
  EXPECT_EQ(w.live.details.content[id].text.size(), textCutAt(text, static_cast<size_t>(kTextContentLimit)));
  EXPECT_EQ(w.service->Count("GET /v1/history/" + id + "/content"), 1u);

  const std::string before = w.view.selected;
  w.view.selectEntry(id);
  pollMirror(w.live, w.view);
  // Its start shows at once while the whole text is read.
  EXPECT_FALSE(w.live.details.busy);
  ASSERT_TRUE(w.live.details.reads.contains(id));
  EXPECT_EQ(w.live.details.reads[id].edge, 0);
  w.Settle();
  EXPECT_FALSE(w.live.details.content[id].textCut);
  EXPECT_EQ(w.live.details.content[id].text, text);
  EXPECT_EQ(rowOf(w.view, id)->text, text);
  EXPECT_EQ(w.service->Count("GET /v1/history/" + id + "/content"), 2u);

  w.view.selectEntry(before);
  pollMirror(w.live, w.view);
  w.Settle();
  ASSERT_TRUE(w.live.details.content.contains(id));
  EXPECT_TRUE(w.live.details.content[id].textCut);
  EXPECT_TRUE(rowOf(w.view, id)->textCut);
  EXPECT_LE(rowOf(w.view, id)->text.size(), static_cast<size_t>(kTextContentLimit));
  EXPECT_EQ(w.service->Count("GET /v1/history/" + id + "/content"), 3u);
}

TEST(DetailPass, AReadOfAnOlderRevisionIsDroppedAndReadAgain) {
  Window w;
  OpenAtEnd guard{*w.service};
  w.service->Add(2);
  w.service->Hold("GET /v1/history/i2/content");
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Waiting() == 1 && w.service->OpenStreams() == 1; }));
  // Same content, new revision: the loader keeps the item and its details.
  w.service->Edit("i2", [](FakeItem& it) { it.text = "clip 9"; });
  w.service->Push({"history"});
  ASSERT_TRUE(w.FramesUntil([&] { return w.live.history.items["i2"].revision == 2; }));
  w.service->Open();
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/history/i2/content"), 2u);
  EXPECT_EQ(rowOf(w.view, "i2")->text, "clip 9");
}

TEST(DetailPass, ANewSearchDropsReadsOfTheOldOne) {
  Window w;
  OpenAtEnd guard{*w.service};
  w.service->Add(2);
  w.service->HoldThroughCancel("GET /v1/history/i2/content");
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Waiting() == 1; }));
  w.view.query = "clip 1";
  pollMirror(w.live, w.view);
  ASSERT_TRUE(
      w.FramesUntil([&] { return w.live.history.displayedQuery == w.live.history.query && w.view.selected == "i1"; }));
  // The old read is cancelled but still counted until it reports back.
  ASSERT_TRUE(w.live.details.reads.contains("i2"));
  EXPECT_TRUE(w.live.details.reads["i2"].obsolete);
  w.service->Open();
  w.Settle();
  EXPECT_FALSE(w.live.details.content.contains("i2"));
  EXPECT_TRUE(w.live.details.content.contains("i1"));
  EXPECT_TRUE(w.live.details.reads.empty());
}

// --- the snapshot, projected into the window ---

TEST(SnapshotWiring, AStandInSnapshotShowsUpProjected) {
  Window w;
  w.service->Add(1);
  w.service->Answer(
      "/v1/status",
      {{"id", "inst-1"},
       {"name", "desk"},
       {"peers",
        nlohmann::json::array(
            {{{"id", "p1"},
              {"name", "phone"},
              {"connected", true},
              {"device_info", {{"kind", "phone"}, {"os", "android"}}},
              {"bindings",
               nlohmann::json::array({{{"id", "b1"}, {"instance_id", "builtin.nettrell"}, {"state", "authorized"}}})}},
             {{"id", "x1"}, {"name", "cloud"}, {"kind", "external"}, {"backend_id", "ext.box"}}})},
       {"pending",
        nlohmann::json::array({{{"id", "q1"},
                                {"name", "tablet"},
                                {"paths", nlohmann::json::array({{{"id", "pp"}, {"state", "pending"}},
                                                                 {{"id", "done"}, {"state", "authorized"}}})}}})}});
  w.service->Answer("/v1/sync-backends", nlohmann::json::array({{{"id", "builtin.nettrell"},
                                                                 {"implementation_id", "builtin.nettrell"},
                                                                 {"transport_kind", "peer_sessions"},
                                                                 {"state", "running"},
                                                                 {"pairing", true}}}));
  w.service->Answer("/v1/candidates",
                    nlohmann::json::array({{{"id", "c1"}, {"name", "laptop"}, {"introduced_by", {"phone", "desk"}}},
                                           {{"id", "c2"}, {"name", "old"}, {"ignored", true}}}));
  w.live.snapshot.partsForTesting().join = api::PairResult{};
  w.live.snapshot.partsForTesting().join->peer.id = "p1";
  w.view.deviceTask = "wait";
  w.Settle();

  const viewState& v = w.view;
  ASSERT_EQ(v.devices.size(), 2u);
  EXPECT_EQ(v.devices[0].id, "local");
  EXPECT_EQ(v.devices[0].name, "desk");
  EXPECT_EQ(v.devices[0].deviceID, "inst-1");
  EXPECT_EQ(v.devices[1].id, "p1");
  EXPECT_EQ(v.devices[1].icon, "phone");
  ASSERT_EQ(v.devices[1].bindings.size(), 1u);
  EXPECT_EQ(v.deviceName, "desk");
  ASSERT_EQ(v.channels.size(), 1u);
  EXPECT_EQ(v.channels[0].backendID, "ext.box");
  ASSERT_EQ(v.pending.size(), 1u);
  ASSERT_EQ(v.pending[0].paths.size(), 1u);
  EXPECT_EQ(v.pending[0].paths[0].id, "pp");
  ASSERT_EQ(v.candidates.size(), 1u);
  EXPECT_EQ(v.candidates[0].introducer, "phone、desk");
  ASSERT_FALSE(v.syncChannels.empty());
  EXPECT_EQ(v.syncChannels[0].id, "builtin.nettrell");
  EXPECT_EQ(w.live.snapshot.parts().pairingBackend, "builtin.nettrell");
  EXPECT_EQ(w.live.snapshot.parts().peers.size(), 2u);
  EXPECT_EQ(w.live.snapshot.parts().pending.size(), 1u);
  EXPECT_EQ(w.live.config.Revision, 3);
  // The pairing started from this window finished.
  EXPECT_FALSE(w.live.snapshot.parts().join.has_value());
  EXPECT_EQ(v.deviceTask, "");
  EXPECT_EQ(v.deviceList, "p1");
}

}  // namespace
}  // namespace kivo::desktopui
