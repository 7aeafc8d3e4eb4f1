// The history workspace as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, the
// history seeded through the service's local API, rows clicked and the
// search field typed at through XTEST, and what the window shows read from
// its own element dump.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

class HistoryProcess : public LauncherProcessTest {
 protected:
  // A private X server with XTEST; false when the machine cannot.
  bool StartDisplay() { return ProcessTest::StartDisplay("1280x800x24", true); }

  // The list row of history item `id`: an element keyed by the id inside
  // the list (the detail pane's scroll view carries the id too).
  static std::optional<Element> Row(const std::vector<Element>& all, const std::string& id) {
    const std::vector<Element> lists = Keyed(all, "grouped-list");
    if (lists.empty()) return std::nullopt;
    const Element& l = lists.front();
    for (const Element& e : Keyed(all, id)) {
      const float cx = e.x + e.w / 2, cy = e.y + e.h / 2;
      if (e.w > 0 && e.h > 0 && cx >= l.x && cx <= l.x + l.w && cy >= l.y && cy <= l.y + l.h) return e;
    }
    return std::nullopt;
  }
  // The first element keyed `key` that lies inside the first one keyed
  // `outer`.
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    const std::vector<Element> o = Keyed(all, outer);
    if (o.empty()) return std::nullopt;
    const Element& b = o.front();
    for (const Element& e : Keyed(all, key)) {
      if (e.x >= b.x && e.y >= b.y && e.x + e.w <= b.x + b.w + 0.5f && e.y + e.h <= b.y + b.h + 0.5f) return e;
    }
    return std::nullopt;
  }
  static bool Inside(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    return In(all, key, outer).has_value();
  }
  // Whether a text inside the first element keyed `outer` contains `text`.
  static bool ShowsIn(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
    const std::vector<Element> o = Keyed(all, outer);
    if (o.empty()) return false;
    const Element& b = o.front();
    return std::any_of(all.begin(), all.end(), [&](const Element& e) {
      return e.text.find(text) != std::string::npos && e.x >= b.x && e.y >= b.y && e.x < b.x + b.w && e.y < b.y + b.h;
    });
  }

  // Commits a clip of one part on the service, as a copy on this device.
  std::string Submit(kivo::api::Client& client, const std::string& mime, const std::string& data) {
    kivo::api::SubmitInput in;
    in.request_id = "history-process-" + std::to_string(++submitted_);
    in.local_only = true;
    in.snapshot = nlohmann::json{
        {"Parts", nlohmann::json::array({nlohmann::json{
                      {"Format", mime},
                      {"Data", kivo::encoding::Base64StdEncode(std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(data.data()), data.size()))}}})}};
    auto r = client.Submit(kivo::runtime::Context::Background(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    EXPECT_EQ(r->phase, "committed") << r->raw.dump();
    // The new clip is the one item the history did not hold before.
    auto page = client.ListHistory(kivo::runtime::Context::Background(), "", "");
    EXPECT_TRUE(page) << (page ? "" : page.error().Text());
    if (!page) return {};
    for (const auto& item : page->items) {
      if (std::find(known_.begin(), known_.end(), item.id) == known_.end()) {
        known_.push_back(item.id);
        return item.id;
      }
    }
    return {};
  }

  int submitted_ = 0;
  std::vector<std::string> known_;
};

// Seeded clips show as rows keyed by their ids; a click on a row shows that
// clip in the detail pane with its fact cards, its tags and its delivery
// section, or its colour or JSON card; typing in the search field leaves
// the rows that match.
TEST_F(HistoryProcess, RowsSelectionDetailAndSearchOverASeededHistory) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();

  const std::string apple = Submit(client, "text/plain", "alpha apple pie recipe");
  const std::string banana = Submit(client, "text/plain", "beta banana bread notes");
  const std::string json = Submit(client, "text/plain", "{\"name\": \"kivo\", \"items\": [1, 2, 3]}");
  const std::string colour = Submit(client, "text/plain", "#ff8800");
  ASSERT_FALSE(apple.empty() || banana.empty() || json.empty() || colour.empty());
  // A tag on one clip, written as the CLI's tag command does.
  auto page = client.ListHistory(bg, "", "");
  ASSERT_TRUE(page) << page.error().Text();
  uint64_t revision = 0;
  for (const auto& item : page->items) {
    if (item.id == banana) revision = item.revision;
  }
  kivo::api::HistoryUpdate tag;
  tag.revision = revision;
  tag.tags = std::vector<std::string>{"groceries"};
  auto tagged = client.UpdateHistory(bg, banana, tag);
  ASSERT_TRUE(tagged) << tagged.error().Text();

  const std::vector<std::string> all{apple, banana, json, colour};
  auto rowsShown = [&](const std::vector<std::string>& want) {
    const auto d = Dump();
    if (!Has(d, "grouped-list")) return false;
    return std::all_of(want.begin(), want.end(), [&](const std::string& id) { return Row(d, id).has_value(); });
  };
  ASSERT_TRUE(WaitUntil([&] { return rowsShown(all); }, 60s)) << Describe();

  // Selecting the tagged clip shows it in the detail pane, with the tag
  // once the window has read the update (the rows may come before it).
  std::optional<Element> row = Row(Dump(), banana);
  ASSERT_TRUE(row);
  Click(*row);
  std::vector<Element> d;
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "beta banana bread notes", "detail-body") && Has(d, "facts");
      },
      60s))
      << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Inside(d, "tag:groceries", "detail-tags");
      },
      60s))
      << "the detail's tag row shows the clip's tag " << Describe();
  EXPECT_TRUE(Has(d, "detail-delivery"));

  // Another row: the pane follows.
  row = Row(d, apple);
  ASSERT_TRUE(row);
  Click(*row);
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "alpha apple pie recipe", "detail-body") &&
               !Inside(d, "tag:groceries", "detail-tags");
      },
      60s))
      << Describe();

  // The colour and the JSON clips show their cards once the service's
  // annotations agree with their texts.
  for (const auto& [id, card] : {std::pair{colour, "color-preview"}, std::pair{json, "json-preview"}}) {
    row = Row(Dump(), id);
    ASSERT_TRUE(row) << card;
    Click(*row);
    EXPECT_TRUE(WaitUntil([&] { return Inside(Dump(), card, "detail-body"); }, 60s)) << card << " " << Describe();
  }

  // Typing in the search field leaves the matching row only.
  std::vector<Element> fields = Keyed(Dump(), "search");
  ASSERT_FALSE(fields.empty());
  Click(fields.front());
  Type("banana");
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Row(d, banana).has_value() && !Row(d, apple).has_value() && !Row(d, json).has_value() &&
               !Row(d, colour).has_value();
      },
      60s))
      << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A fresh history meets the user with the first-run state; its sample clip
// goes through the service and shows as the one row; a search that finds
// nothing shows the no-results view, whose clear button brings the row back.
TEST_F(HistoryProcess, AnEmptyHistoryOffersASampleClipAndASearchThatFindsNothingClears) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();
  std::vector<Element> d;
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Has(d, "sample-copy") && ShowsIn(d, "No clipboard history yet", "empty-shell");
      },
      60s))
      << Describe();
  EXPECT_FALSE(Has(d, "grouped-list"));

  Click(Keyed(d, "sample-copy").front());
  std::string id;
  kivo::api::HistoryItem sample;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto page = client.ListHistory(bg, "", "");
        if (!page || page->items.size() != 1) return false;
        sample = page->items.front();
        id = sample.id;
        return Row(Dump(), id).has_value();
      },
      60s))
      << "the sample clip is the history's one item and its row " << Describe();
  auto text = client.HistoryPreview(bg, sample);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "Make every copy useful — Kivo sample clip") << "the sample in the window's language";
  EXPECT_FALSE(Has(Dump(), "empty-shell"));

  std::vector<Element> fields = Keyed(Dump(), "search");
  ASSERT_FALSE(fields.empty());
  Click(fields.front());
  Type("zzqx");
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Has(d, "title-row") && Has(d, "clear-all") && Has(d, "syntax") && !Row(d, id).has_value();
      },
      60s))
      << "a text search that finds nothing " << Describe();
  EXPECT_TRUE(ShowsIn(d, "zzqx", "q-pill"));
  EXPECT_EQ(Keyed(d, "clear-all").front().label, "Clear search");

  Click(Keyed(d, "clear-all").front());
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Row(d, id).has_value() && !Has(d, "title-row");
      },
      60s))
      << "cleared, the row is back " << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The search field as a user edits a code in it through the display's
// keyboard: Ctrl+A selects what was typed (drawn selected on the screen),
// Backspace removes it, the new text is all the field holds; Ctrl+A and
// Ctrl+C put the text on the display's clipboard.
TEST_F(HistoryProcess, TheSearchFieldSelectsItsTextAndTypesOverIt) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  auto press = [&](std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
    }
    XFlush(x_);
  };
  // The search's input and the line it draws.
  auto input = [&](const std::vector<Element>& all) -> std::optional<Element> {
    for (const Element& e : Keyed(all, "input")) {
      if (e.role == "combobox" && e.w > 0) return e;
    }
    return std::nullopt;
  };
  auto holds = [&](const std::string& text) {
    const std::optional<Element> e = input(Dump());
    return e && e->value == text;
  };
  // Pixels of the input's line in the selection's blue (the accent at a
  // quarter over the light field): the selection drawn behind the text.
  auto selectedPixels = [&] {
    const std::vector<Element> all = Dump();
    const std::optional<Element> in = input(all);
    std::optional<Element> e;
    for (const Element& t : Keyed(all, "text")) {
      if (in && t.w > 0 && t.x >= in->x && t.y >= in->y && t.x + t.w <= in->x + in->w + 0.5f &&
          t.y + t.h <= in->y + in->h + 0.5f) {
        e = t;
      }
    }
    if (!e) return -1;
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), static_cast<int>(e->x), static_cast<int>(e->y),
                            std::max(1, static_cast<int>(e->w)), std::max(1, static_cast<int>(e->h)), AllPlanes,
                            ZPixmap);
    if (img == nullptr) return -1;
    int n = 0;
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const unsigned long px = XGetPixel(img, x, y);
        const int r = static_cast<int>((px >> 16) & 0xFF), g = static_cast<int>((px >> 8) & 0xFF),
                  b = static_cast<int>(px & 0xFF);
        n += b > 200 && b - r > 30 && b - g > 10;
      }
    }
    XDestroyImage(img);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return input(Dump()).has_value(); }, 60s)) << Describe();
  Click(*input(Dump()));
  Type("482-913");
  ASSERT_TRUE(WaitUntil([&] { return holds("482-913"); }, 30s)) << Describe();
  EXPECT_EQ(selectedPixels(), 0) << "nothing selected yet";
  press({XK_Control_L, XK_a});
  EXPECT_TRUE(WaitUntil([&] { return selectedPixels() > 40; }, 30s)) << selectedPixels();
  press({XK_BackSpace});
  ASSERT_TRUE(WaitUntil([&] { return holds(""); }, 30s)) << Describe();
  Type("482 913");
  EXPECT_TRUE(WaitUntil([&] { return holds("482 913"); }, 30s)) << input(Dump()).value_or(Element{}).value;
  EXPECT_TRUE(WaitUntil([&] { return selectedPixels() == 0; }, 30s)) << selectedPixels();
  if (ClipboardText()) {
    press({XK_Control_L, XK_a});
    press({XK_Control_L, XK_c});
    EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == "482 913"; }, 30s)) << ClipboardText().value_or("");
  }
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The detail pane's action dock, as a user meets it under a selected clip:
// its copy puts that clip on the display's clipboard and says so for a
// moment, ending by itself; its pin makes the clip a favourite on the
// service.
TEST_F(HistoryProcess, TheDetailPanesDockCopiesAndFavouritesTheSelectedClip) {
  if (!StartDisplay()) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (!ClipboardText()) GTEST_SKIP() << "no xclip on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();
  const std::string wanted = "gamma grape jelly, the one to copy";
  const std::string other = "delta date loaf";
  const std::string id = Submit(client, "text/plain", wanted);
  const std::string otherID = Submit(client, "text/plain", other);
  ASSERT_FALSE(id.empty() || otherID.empty());

  // The row is clicked once the list holds both clips: the newer one,
  // arriving later, takes the top and pushes the row down, and a click
  // aimed at a list without it lands on it.
  const WindowHand hand(x_, dump_ + ".gui-1");
  ASSERT_TRUE(WaitUntil([&] { return Row(Dump(), otherID).has_value(); }, 60s)) << Describe();
  ASSERT_TRUE(hand.PressSettled([&](const std::vector<Element>& all) { return Row(all, id); })) << Describe();
  // Until the pane shows the clip and its dock (floating over the pane's
  // foot) has come to rest.
  std::vector<Element> d;
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return Has(d, "detail-dock") && ShowsIn(d, wanted, "detail-body");
      },
      60s))
      << Describe();
  EXPECT_FALSE(ShowsIn(d, "Copied", "action-dock"));
  EXPECT_NE(ClipboardText(), wanted);

  ASSERT_TRUE(hand.PressSettled([&](const std::vector<Element>& all) {
    return ShowsIn(all, wanted, "detail-body") ? In(all, "copy", "action-dock") : std::nullopt;
  })) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == wanted; }, 30s)) << ClipboardText().value_or("");
  EXPECT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), "Copied", "action-dock"); }, 30s)) << Describe();
  // No input from here: the confirmation ends on its own.
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return !ShowsIn(d, "Copied", "action-dock") && ShowsIn(d, "Copy", "action-dock");
      },
      30s))
      << Describe();

  std::optional<Element> pin = In(d, "pin", "action-dock");
  ASSERT_TRUE(pin) << Describe();
  EXPECT_EQ(pin->label, "Favorite");
  // The dock narrows back from its confirmation as it glides.
  ASSERT_TRUE(hand.PressSettled([&](const std::vector<Element>& all) { return In(all, "pin", "action-dock"); }))
      << Describe();
  auto favourite = [&] {
    auto page = client.ListHistory(bg, "", "");
    if (!page) return false;
    for (const auto& item : page->items) {
      if (item.id == id) return std::find(item.tags.begin(), item.tags.end(), "favorite") != item.tags.end();
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(favourite, 30s)) << "the service holds the clip as a favourite";
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::optional<Element> p = In(Dump(), "pin", "action-dock");
        return p && p->label == "Remove favorite";
      },
      30s))
      << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
