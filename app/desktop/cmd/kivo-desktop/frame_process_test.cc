// The main window's frame as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb with the kivod of this build, the
// history seeded through the service. The rail switches workspaces; the
// search field suggests a tag for a typed "#" word and turns the pick into
// a chip that filters the rows; the detail's tag editor creates a tag and
// puts it on the item in one go (its colour stored under the hashed key);
// the sidebar's 管理标签 opens the tag manager, whose filter narrows the
// rows, whose swatch and row menu recolour a tag and whose 显示条目 filters
// the history by it; the row menu's star makes the item a favourite and back, and Ctrl+P
// over a selection updates each item whose state changes once; a deletion asks first; a config.toml broken by hand shows its toast until mended.
// A plug-in action's link result opens through the desktop's opener (a
// fake xdg-open that notes its arguments); an image export asks a file
// chooser portal (a fake on a private session bus), or the toolkit's own
// dialog where no portal answers, and lands on disk.
// Input goes through XTEST;
// what shows is read from the window's element dump and what changed from
// the service and the files.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

// The QR decoder's texts as UTF-8.
#define ZX_USE_UTF8 1
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/displaytest/bus_service_testutil_test.h"
#include "internal/displaytest/session_bus_testutil_test.h"
#include "internal/localapi/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

#include "app/desktop/cmd/kivo-desktop/screen_qr_testutil_test.h"  // the decoder's headers before Xlib
// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;

// A file chooser portal of the test's own on a private session bus, served
// on a thread of its own so the test can wait meanwhile: it notes every
// SaveFile and every Close of a request, and answers each SaveFile at once
// with the file `answer`.
class FakeFileChooser {
 public:
  struct Asked {
    std::string title, name, filters;
    bool modal = false;
  };

  FakeFileChooser(std::string address, std::string answer)
      : answer_(std::move(answer)),
        service_(std::move(address), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kXml,
                 [this](const kivo::displaytest::BusService::Call& c) { Answer(c); }) {}

  bool ok() const { return service_.ok(); }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "</interface><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

  void Answer(const kivo::displaytest::BusService::Call& c) {
    if (g_strcmp0(c.method, "Close") == 0) {
      {
        std::lock_guard lock(mu_);
        ++closed_;
      }
      g_dbus_method_invocation_return_value(c.invocation, nullptr);
      return;
    }
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* opts = nullptr;
    g_variant_get(c.params, "(&s&s@a{sv})", &parent, &title, &opts);
    Asked a;
    a.title = title;
    const gchar* text = nullptr;
    if (g_variant_lookup(opts, "current_name", "&s", &text)) a.name = text;
    gboolean modal = FALSE;
    if (g_variant_lookup(opts, "modal", "b", &modal)) a.modal = modal;
    if (GVariant* f = g_variant_lookup_value(opts, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
      gchar* printed = g_variant_print(f, FALSE);
      a.filters = printed;
      g_free(printed);
      g_variant_unref(f);
    }
    const gchar* token = "t";
    g_variant_lookup(opts, "handle_token", "&s", &token);
    // The request's path as the portal makes it, which the caller
    // subscribed to before it asked.
    std::string who = c.sender + 1;
    std::replace(who.begin(), who.end(), '.', '_');
    const std::string handle = std::string("/org/freedesktop/portal/desktop/request/") + who + "/" + token;
    g_variant_unref(opts);
    {
      std::lock_guard lock(mu_);
      asked_.push_back(a);
    }
    c.service.Export(c.connection, handle, 1);
    g_dbus_method_invocation_return_value(c.invocation, g_variant_new("(o)", handle.c_str()));
    gchar* uri = g_filename_to_uri(answer_.c_str(), nullptr, nullptr);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    g_dbus_connection_emit_signal(c.connection, c.sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", 0u, &results), nullptr);
    g_free(uri);
  }

  const std::string answer_;
  mutable std::mutex mu_;
  std::vector<Asked> asked_;
  int closed_ = 0;
  // Last: it is served until it goes, before what its calls record.
  kivo::displaytest::BusService service_;
};

class FrameProcess : public LauncherProcessTest {
 protected:
  void MoreEnvironment(ChildSetup& env) const override {
    if (umask_) env.Umask(*umask_);
  }

  // The service's pid as the helper reports it; 0 while it has none.
  pid_t ServicePid() {
    std::string out;
    Run({"--command", "status", "--role", "helper"}, &out);
    const auto status = nlohmann::json::parse(out, nullptr, false);
    return status.is_object() ? status.value("service_pid", 0) : 0;
  }


  // The first element keyed `key` whose middle lies inside an element
  // keyed `outer` that takes room (an overlay's anchor box takes none).
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    for (const Element& b : Keyed(all, outer)) {
      if (b.w <= 0 || b.h <= 0) continue;
      for (const Element& e : Keyed(all, key)) {
        const float cx = e.x + e.w / 2, cy = e.y + e.h / 2;
        if (e.w > 0 && e.h > 0 && cx >= b.x && cx <= b.x + b.w && cy >= b.y && cy <= b.y + b.h) return e;
      }
    }
    return std::nullopt;
  }
  // The element keyed `key` inside an open dialog (or another element of
  // that role).
  static std::optional<Element> InDialog(const std::vector<Element>& all, const std::string& key,
                                         const std::string& role = "dialog") {
    for (const Element& b : all) {
      if (b.role != role) continue;
      for (const Element& e : Keyed(all, key)) {
        if (e.w > 0 && e.x >= b.x && e.y >= b.y && e.x + e.w <= b.x + b.w + 0.5f && e.y + e.h <= b.y + b.h + 0.5f)
          return e;
      }
    }
    return std::nullopt;
  }
  // Whether a text inside an element keyed `outer` contains `text`.
  static bool ShowsIn(const std::vector<Element>& all, const std::string& text, const std::string& outer) {
    for (const Element& b : Keyed(all, outer)) {
      const bool found = std::any_of(all.begin(), all.end(), [&](const Element& e) {
        return e.text.find(text) != std::string::npos && e.x >= b.x && e.y >= b.y && e.x < b.x + b.w && e.y < b.y + b.h;
      });
      if (found) return true;
    }
    return false;
  }
  static std::optional<Element> Row(const std::vector<Element>& all, const std::string& id) {
    return In(all, id, "grouped-list");
  }

  // A key by its keysym, with Shift held when `shift`.
  void Press(KeySym k, bool shift = false) {
    const KeyCode shiftCode = XKeysymToKeycode(x_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(x_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x_, shiftCode, False, CurrentTime);
    XFlush(x_);
  }

  // Rests the pointer on the middle of an element.
  void Move(const Element& e) {
    XTestFakeMotionEvent(x_, -1, static_cast<int>(e.x + e.w / 2), static_cast<int>(e.y + e.h / 2), CurrentTime);
    XFlush(x_);
  }

  // Submits one part (`text` as bytes of `format`) and returns its item's id.
  std::string Submit(kivo::api::Client& client, const std::string& text, const std::string& format = "text/plain") {
    kivo::api::SubmitInput in;
    in.request_id = "frame-process-" + std::to_string(++submitted_);
    in.local_only = true;
    in.snapshot = nlohmann::json{
        {"Parts", nlohmann::json::array(
                      {nlohmann::json{{"Format", format},
                                      {"Data", kivo::encoding::Base64StdEncode(std::span<const uint8_t>(
                                                   reinterpret_cast<const uint8_t*>(text.data()), text.size()))}}})}};
    auto r = client.Submit(kivo::runtime::Context::Background(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    auto page = client.ListHistory(kivo::runtime::Context::Background(), "", "");
    if (!page) return {};
    for (const auto& item : page->items) {
      if (std::find(known_.begin(), known_.end(), item.id) == known_.end()) {
        known_.push_back(item.id);
        return item.id;
      }
    }
    return {};
  }
  // The item's tags as the service holds them.
  std::vector<std::string> TagsOf(kivo::api::Client& client, const std::string& id) {
    auto page = client.ListHistory(kivo::runtime::Context::Background(), "", "");
    if (!page) return {};
    for (const auto& item : page->items) {
      if (item.id == id) return item.tags;
    }
    return {};
  }
  bool InHistory(kivo::api::Client& client, const std::string& id) {
    auto page = client.ListHistory(kivo::runtime::Context::Background(), "", "");
    return !page || std::any_of(page->items.begin(), page->items.end(), [&](const auto& i) { return i.id == id; });
  }
  static std::string Hashed(const std::string& name) {
    return kivo::cryptoutil::Sha256Hex(kivo::cryptoutil::AsBytes(name));
  }
  static bool Holds(const std::vector<std::string>& tags, const std::string& t) {
    return std::find(tags.begin(), tags.end(), t) != tags.end();
  }

  // Starts the desktop, hands its service a 1x1 PNG (kOnePixelPng) and asks
  // the image's row to export it.
  void ExportOnePixelImage() {
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(Ready());
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    const std::string id = Submit(client, kOnePixelPng, "image/png");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] { return Row(Dump(), id).has_value(); }, 60s)) << Describe();
    ASSERT_TRUE(PickFromRowMenu(id, "action:builtin.export/export_image")) << Describe();
  }
  static inline const std::string kOnePixelPng =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33) +
      std::string("\0\0\0\x0cIDATx\x9c" "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef", 24) +
      std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

  // Right-clicks the history row of `id` and picks the menu entry keyed
  // `entry`; false when the row or the entry never shows.
  bool PickFromRowMenu(const std::string& id, const std::string& entry) {
    std::optional<Element> r = Row(Dump(), id);
    if (!r) return false;
    XTestFakeMotionEvent(x_, -1, static_cast<int>(r->x + r->w / 2), static_cast<int>(r->y + r->h / 2), CurrentTime);
    XTestFakeButtonEvent(x_, 3, True, CurrentTime);
    XTestFakeButtonEvent(x_, 3, False, CurrentTime);
    XFlush(x_);
    std::optional<Element> pick;
    if (!WaitUntil([&] { return (pick = InDialog(Dump(), entry, "menu")).has_value(); }, 10s)) return false;
    Move(*pick);
    std::this_thread::sleep_for(200ms);
    Click(*pick);
    return true;
  }

  // A desktop opener first on the programs' path; the file of its notes.
  std::string FakeOpener() { return kivo::desktop::processtest::FakeOpener(dir_.path(), env_); }

  // A local Lua plug-in "acme.link" whose action "share" (in the history
  // row's menu) commits `text` as a new item and presents it. Not in use
  // until config.toml lists it (kLinkPluginConfig).
  void WriteLinkPlugin(const std::string& text) {
    const std::string script =
        "return {id = 'acme.link', version = '1.0.0', api_version = 1, capabilities = {'action'},\n"
        "  actions = {{id = 'share', title = 'Share link', accepts = {'text'}, effect = 'commit_text',\n"
        "              placements = {'history.context_menu'}, post_actions = {'present'}}},\n"
        "  run_action = function(ctx) ctx:set_text([[" + text + "]]) end}\n";
    const std::string plugin = profile_ + "/plugins/lua/acme.link";
    fs::create_directories(plugin);
    std::ofstream(plugin + "/spec.toml") << "manifest_version = 1\nid = \"acme.link\"\nversion = \"1.0.0\"\n"
                                            "api_version = 1\nkind = \"lua\"\nentry = \"main.lua\"\n"
                                            "capabilities = [\"action\"]\n";
    std::ofstream(plugin + "/main.lua") << script;
  }
  static inline const std::string kLinkPluginConfig = "[plugins]\nlua = [\"acme.link\"]\n";

  // Starts the desktop with the link plug-in in use, submits `source` and
  // runs the plug-in's action on its row (fatal failures on the way).
  void RunLinkActionOn(const std::string& source) {
    std::ofstream(profile_ + "/config.toml") << kLinkPluginConfig;
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(Ready());
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    auto actions = client.Actions(kivo::runtime::Context::Background());
    ASSERT_TRUE(actions) << actions.error().Text();
    ASSERT_TRUE(std::any_of(actions->begin(), actions->end(), [](const auto& a) { return a.key == "acme.link/share"; }))
        << "the service did not load the plug-in's action";
    const std::string id = Submit(client, source);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] { return Row(Dump(), id).has_value(); }, 60s)) << Describe();
    ASSERT_TRUE(PickFromRowMenu(id, "action:acme.link/share")) << Describe();
  }

  // Replaces config.toml whole, as an editor saves it: the service never
  // reads half of one.
  void WriteConfig(const std::string& text) {
    const std::string path = profile_ + "/config.toml", next = path + ".next";
    std::ofstream(next) << text;
    fs::rename(next, path);
  }

  // The part keyed `part` of the toast under `key` (the store's key) that
  // shows `title`, as drawn; nullopt while no such toast shows.
  std::optional<Element> ToastPart(const std::string& key, const std::string& title, const std::string& part) {
    const std::vector<Element> all = Dump();
    for (const Element& e : all) {
      if (!e.key.starts_with("toast-" + key + "-") || e.w <= 0) continue;
      if (ShowsIn(all, title, e.key)) return In(all, part, e.key);
    }
    return std::nullopt;
  }
  // What `find` finds once two looks in a row find it at the same place
  // (it has moved in); nullopt if that does not happen within `limit`.
  std::optional<Element> AtRest(const std::function<std::optional<Element>()>& find, std::chrono::seconds limit) {
    std::optional<Element> out, before;
    WaitUntil(
        [&] {
          std::optional<Element> now = find();
          const bool still = now && before && now->x == before->x && now->y == before->y;
          before = now;
          if (still) out = now;
          return still;
        },
        limit);
    return out;
  }
  // Whether any toast under `key` shows, whatever its text.
  bool ToastShows(const std::string& key) {
    const std::vector<Element> all = Dump();
    return std::any_of(all.begin(), all.end(),
                       [&](const Element& e) { return e.key.starts_with("toast-" + key + "-") && e.w > 0; });
  }

  // Moves the pointer onto an element, lets the window see it there, and
  // clicks it.
  void Tap(const Element& e) {
    Move(e);
    std::this_thread::sleep_for(200ms);
    Click(e);
  }

  // The file mode mask of the programs the test starts.
  std::optional<mode_t> umask_;
  int submitted_ = 0;
  std::vector<std::string> known_;
};

TEST_F(FrameProcess, RailSearchChipTagEditorTagManagerFavouriteAndConfirmedDeletion) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();

  const std::string apple = Submit(client, "alpha apple pie recipe");
  const std::string banana = Submit(client, "beta banana bread notes");
  ASSERT_FALSE(apple.empty() || banana.empty());
  auto page = client.ListHistory(bg, "", "");
  ASSERT_TRUE(page) << page.error().Text();
  kivo::api::HistoryUpdate tag;
  for (const auto& item : page->items) {
    if (item.id == banana) tag.revision = item.revision;
  }
  tag.tags = std::vector<std::string>{"groceries"};
  ASSERT_TRUE(client.UpdateHistory(bg, banana, tag));

  std::vector<Element> d;
  auto both = [&] {
    d = Dump();
    return Row(d, apple).has_value() && Row(d, banana).has_value();
  };
  auto onlyBanana = [&] {
    d = Dump();
    return Row(d, banana).has_value() && !Row(d, apple).has_value();
  };
  ASSERT_TRUE(WaitUntil(both, 60s)) << Describe();

  // The rail: the devices workspace replaces the history list, and back.
  std::optional<Element> item = In(d, "devices", "activity-rail");
  ASSERT_TRUE(item) << Describe();
  Click(*item);
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return !Has(d, "grouped-list") && (Has(d, "add-device") || Has(d, "devices-roster") || Has(d, "no-devices"));
      },
      30s))
      << Describe();
  item = In(Dump(), "history", "activity-rail");
  ASSERT_TRUE(item) << Describe();
  Click(*item);
  ASSERT_TRUE(WaitUntil(both, 30s)) << Describe();

  // "#groc" suggests the tag; Enter makes it the tag chip, and only the
  // tagged row is left; Escape in the field clears the search.
  std::vector<Element> fields = Keyed(d, "search");
  ASSERT_FALSE(fields.empty());
  Click(fields.front());
  Press(XK_numbersign, true);
  Type("groc");
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return std::any_of(d.begin(), d.end(), [](const Element& e) {
          return e.role == "option" && e.label.find("groceries") != std::string::npos;
        });
      },
      30s))
      << Describe();
  Press(XK_Return);
  EXPECT_TRUE(WaitUntil([&] { return onlyBanana() && Has(d, "token:tag"); }, 30s)) << Describe();
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return both() && !Has(d, "token:tag"); }, 30s)) << Describe();

  // The tag editor: a new tag created and put on the item at once, its
  // colour kept under the hashed name.
  std::optional<Element> row = Row(d, apple);
  ASSERT_TRUE(row);
  Click(*row);
  ASSERT_TRUE(WaitUntil([&] { return ShowsIn(Dump(), "alpha apple pie recipe", "detail-body"); }, 30s)) << Describe();
  // A press may land while the pane is still settling: pressed again
  // until the editor shows.
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        if (Has(d, "editor")) return true;
        if (std::optional<Element> add = In(d, "add", "detail-tags")) Click(*add);
        std::this_thread::sleep_for(500ms);
        return Has(Dump(), "editor");
      },
      30s))
      << Describe();
  Type("fresh");
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return std::any_of(d.begin(), d.end(), [](const Element& e) {
          return e.role == "option" &&
                 (e.label.find("fresh") != std::string::npos || e.text.find("fresh") != std::string::npos);
        });
      },
      30s))
      << Describe();
  Press(XK_Return);
  EXPECT_TRUE(WaitUntil([&] { return Holds(TagsOf(client, apple), "fresh"); }, 30s)) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return In(Dump(), "tag:fresh", "detail-tags").has_value(); }, 30s)) << Describe();
  std::string config = Slurp(profile_ + "/config.toml");
  EXPECT_NE(config.find(Hashed("fresh")), std::string::npos) << config;
  EXPECT_EQ(config.find("fresh"), std::string::npos) << "no tag name in the file: " << config;
  ASSERT_TRUE(WaitUntil([&] { return !Has(Dump(), "editor"); }, 30s)) << "a pick closes the editor: " << Describe();

  // The tag manager, opened from the history sidebar's heading action:
  // the filter narrows the rows, a swatch recolours the tag (stored under
  // its hashed name), and 显示条目 closes the sheet on the history
  // filtered by that tag.
  auto manageTags = [](const std::vector<Element>& all) -> std::optional<Element> {
    for (const Element& e : all) {
      if (e.key == "action" && e.label == "Manage tags" && e.w > 0) return e;
    }
    return std::nullopt;
  };
  // A press may land while the sidebar is still settling: pressed again
  // until the sheet shows.
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        if (Has(d, "tag-manager-body")) return true;
        if (std::optional<Element> action = manageTags(d)) Click(*action);
        std::this_thread::sleep_for(500ms);
        return Has(Dump(), "tag-manager-body");
      },
      30s))
      << Describe();
  std::this_thread::sleep_for(1s);  // the sheet has finished presenting
  ASSERT_TRUE(WaitUntil([&] { return InDialog(d = Dump(), "row-fresh").has_value(); }, 30s)) << Describe();
  std::optional<Element> filter = InDialog(d, "filter");
  ASSERT_TRUE(filter) << Describe();
  Click(*filter);
  Type("groc");
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return InDialog(d, "row-groceries").has_value() && !InDialog(d, "row-fresh").has_value() &&
               !std::any_of(d.begin(), d.end(), [](const Element& e) { return e.key.starts_with("row-builtin:"); });
      },
      30s))
      << Describe();
  std::optional<Element> swatch = In(d, "swatch", "row-groceries");
  ASSERT_TRUE(swatch) << Describe();
  Click(*swatch);
  std::optional<Element> purple;
  ASSERT_TRUE(WaitUntil([&] { return (purple = In(Dump(), "cp-purple", "row-groceries")).has_value(); }, 30s))
      << Describe();
  Click(*purple);
  auto colour = [&] {
    config = Slurp(profile_ + "/config.toml");
    const size_t at = config.find(Hashed("groceries"));
    if (at == std::string::npos) return std::string();
    const size_t end = config.find('\n', at);
    return config.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_TRUE(WaitUntil([&] { return colour().find("purple") != std::string::npos; }, 30s)) << config;
  EXPECT_EQ(config.find("groceries"), std::string::npos) << "no tag name in the file: " << config;
  EXPECT_TRUE(WaitUntil([&] { return !Has(Dump(), "color-pop"); }, 30s)) << "a pick closes the popover";
  // The row's context menu recolours it too, under the same key.
  std::optional<Element> green;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<Element> name = In(Dump(), "name-col", "row-groceries");
        if (!name) return false;
        XTestFakeMotionEvent(x_, -1, static_cast<int>(name->x + 6), static_cast<int>(name->y + name->h / 2),
                             CurrentTime);
        XTestFakeButtonEvent(x_, 3, True, CurrentTime);
        XTestFakeButtonEvent(x_, 3, False, CurrentTime);
        XFlush(x_);
        return WaitUntil([&] { return (green = InDialog(Dump(), "color:green", "menu")).has_value(); }, 5s);
      },
      30s))
      << Describe();
  EXPECT_EQ(green->label, "Green");
  Move(*green);
  std::this_thread::sleep_for(200ms);
  Click(*green);
  EXPECT_TRUE(WaitUntil([&] { return colour().find("green") != std::string::npos; }, 30s)) << config;
  EXPECT_EQ(config.find("groceries"), std::string::npos) << "no tag name in the file: " << config;
  EXPECT_TRUE(WaitUntil([&] { return !Has(Dump(), "color:green"); }, 30s)) << "a pick closes the menu";
  // 显示条目 shows while the pointer rests on the row.
  std::optional<Element> show;
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        if (std::optional<Element> r = InDialog(d, "row-groceries")) Move(*r);
        std::this_thread::sleep_for(200ms);
        show = In(Dump(), "act-show", "row-groceries");
        return show.has_value();
      },
      30s))
      << Describe();
  Move(*show);
  std::this_thread::sleep_for(200ms);
  Click(*show);
  EXPECT_TRUE(WaitUntil([&] { return onlyBanana() && Has(d, "token:tag") && !Has(d, "tag-manager-body"); }, 30s))
      << Describe();
  fields = Keyed(Dump(), "search");
  ASSERT_FALSE(fields.empty());
  Click(fields.front());
  Press(XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return both() && !Has(d, "token:tag"); }, 30s)) << Describe();

  // The row menu's 收藏: a favourite, then not, the other tag kept.
  auto favourite = [&] {
    std::optional<Element> r = Row(Dump(), apple);
    if (!r) return false;
    const int x = static_cast<int>(r->x + r->w / 2), y = static_cast<int>(r->y + r->h / 2);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 3, True, CurrentTime);
    XTestFakeButtonEvent(x_, 3, False, CurrentTime);
    XFlush(x_);
    std::optional<Element> pin;
    if (!WaitUntil(
            [&] {
              pin = InDialog(Dump(), "pin", "menu");
              return pin.has_value();
            },
            10s)) {
      return false;
    }
    Move(*pin);
    std::this_thread::sleep_for(200ms);
    Click(*pin);
    return true;
  };
  ASSERT_TRUE(favourite()) << Describe();
  EXPECT_TRUE(WaitUntil([&] { return Holds(TagsOf(client, apple), "favorite"); }, 30s)) << Describe();
  ASSERT_TRUE(favourite()) << Describe();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto tags = TagsOf(client, apple);
        return !Holds(tags, "favorite") && Holds(tags, "fresh");
      },
      30s))
      << Describe();

  // Delete asks first: cancelled, the item stays; confirmed, it is gone
  // from the service and the list.
  ASSERT_TRUE(WaitUntil(both, 30s)) << Describe();
  row = Row(d, apple);
  ASSERT_TRUE(row);
  Click(*row);
  std::optional<Element> cancel, confirm;
  auto asking = [&] {
    d = Dump();
    cancel = InDialog(d, "cancel");
    confirm = InDialog(d, "confirm");
    return cancel.has_value() && confirm.has_value();
  };
  Press(XK_Delete);
  ASSERT_TRUE(WaitUntil(asking, 30s)) << Describe();
  Click(*cancel);
  ASSERT_TRUE(WaitUntil([&] { return !asking(); }, 30s)) << Describe();
  EXPECT_TRUE(Row(d, apple).has_value());
  EXPECT_TRUE(InHistory(client, apple));
  row = Row(d, apple);
  ASSERT_TRUE(row);
  Click(*row);
  Press(XK_Delete);
  ASSERT_TRUE(WaitUntil(asking, 30s)) << Describe();
  Click(*confirm);
  EXPECT_TRUE(WaitUntil([&] { return !InHistory(client, apple); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return onlyBanana() && !asking(); }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The star over a selection as the service sees it: every changed item
// gets exactly one update (its revision moves by one), an item that is a
// favourite already gets none when the rest are marked, and unmarking
// them all updates each once, the other tags kept.
TEST_F(FrameProcess, AFavouriteToggleOverASelectionUpdatesEachChangedItemOnce) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  const auto bg = kivo::runtime::Context::Background();

  const std::vector<std::string> ids{Submit(client, "first plain note"), Submit(client, "second starred note"),
                                     Submit(client, "third tagged note")};
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  auto revisions = [&] {
    std::map<std::string, uint64_t> out;
    auto page = client.ListHistory(bg, "", "");
    if (page) {
      for (const auto& item : page->items) out[item.id] = item.revision;
    }
    return out;
  };
  auto retag = [&](const std::string& id, std::vector<std::string> tags) {
    kivo::api::HistoryUpdate u;
    u.revision = revisions()[id];
    u.tags = std::move(tags);
    return client.UpdateHistory(bg, id, u).has_value();
  };
  ASSERT_TRUE(retag(ids[1], {"favorite"}));
  ASSERT_TRUE(retag(ids[2], {"work"}));

  auto allRows = [&] {
    const auto d = Dump();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return Row(d, id).has_value(); });
  };
  ASSERT_TRUE(WaitUntil(allRows, 60s)) << Describe();
  auto ctrl = [&](KeySym k) {
    const KeyCode c = XKeysymToKeycode(x_, XK_Control_L);
    XTestFakeKeyEvent(x_, c, True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, k), False, CurrentTime);
    XTestFakeKeyEvent(x_, c, False, CurrentTime);
    XFlush(x_);
  };
  std::optional<Element> row = Row(Dump(), ids[0]);
  ASSERT_TRUE(row);
  Click(*row);
  // Select all, until the detail pane says several are selected: a loaded
  // machine may take the keys before the click has given the list the
  // focus, and selecting all again changes nothing.
  auto last = std::chrono::steady_clock::now() - 1h;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (Has(Dump(), "detail-multiple")) return true;
        if (std::chrono::steady_clock::now() - last > 1s) {
          ctrl(XK_a);
          last = std::chrono::steady_clock::now();
        }
        return false;
      },
      30s))
      << Describe();

  // Each item's tags after a toggle: its other tags as they were, with
  // the favourite when marking (the service keeps tags sorted).
  auto expected = [&](const std::vector<std::string>& before, bool marked) {
    std::vector<std::string> out;
    for (const auto& t : before) {
      if (t != "favorite") out.push_back(t);
    }
    if (marked) out.push_back("favorite");
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Step {
    const char* name;
    bool marked;
    std::vector<uint64_t> moved;  // each item's revision step
  } steps[] = {
      {"marking: the item already starred is left alone", true, {1, 0, 1}},
      {"unmarking: each item once", false, {1, 1, 1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = revisions();
    std::vector<std::vector<std::string>> want;
    for (const auto& id : ids) want.push_back(expected(TagsOf(client, id), step.marked));
    ctrl(XK_p);
    auto settled = [&] {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (TagsOf(client, ids[i]) != want[i]) return false;
      }
      return true;
    };
    ASSERT_TRUE(WaitUntil(settled, 30s)) << Describe();
    // Late or repeated updates would show here.
    std::this_thread::sleep_for(1500ms);
    const auto after = revisions();
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(after.at(ids[i]) - before.at(ids[i]), step.moved[i]) << "item " << i;
      EXPECT_EQ(TagsOf(client, ids[i]), want[i]) << "item " << i;
    }
  }
  EXPECT_EQ(TagsOf(client, ids[2]), std::vector<std::string>{"work"}) << "the other tag is kept";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A config.toml broken by hand while the window is open: the service keeps
// the last valid settings and the window says so in a toast that stays
// until the file is mended. Closed, it stays closed for that same fault; a
// different fault shows it again.
TEST_F(FrameProcess, ABrokenConfigFileShowsItsToastUntilMended) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "activity-rail"); }, 60s)) << Describe();

  const std::string original = Slurp(profile_ + "/config.toml");
  const std::string title = "The configuration file is invalid. The last valid settings stay in effect.";
  // The invalid-configuration toast as drawn, with its close button.
  auto toast = [&] { return ToastPart("config-invalid", title, "close"); };

  WriteConfig(original + "\n[desktop\n");
  std::optional<Element> close;
  ASSERT_TRUE(WaitUntil([&] { return (close = toast()).has_value(); }, 30s)) << Describe();
  // The window still follows the settings in force, not the broken file.
  EXPECT_TRUE(Has(Dump(), "activity-rail"));

  Move(*close);
  std::this_thread::sleep_for(200ms);
  Click(*close);
  ASSERT_TRUE(WaitUntil([&] { return !toast().has_value(); }, 30s)) << Describe();
  // The same fault, seen again on every poll, does not bring it back.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(toast().has_value()) << Describe();

  // Another fault does.
  WriteConfig(original + "\n\n\n[history]\nmax_items = \"many\n");
  EXPECT_TRUE(WaitUntil([&] { return toast().has_value(); }, 30s)) << Describe();

  // Mended, the toast goes by itself.
  WriteConfig(original);
  EXPECT_TRUE(WaitUntil([&] { return !toast().has_value(); }, 30s)) << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace

// A plug-in action that answers with a link: the result dialog shows the
// link and a QR code a phone reads back as that link, and 打开链接 starts
// the desktop's opener once, with the link as its one argument, as given
// (no shell: the link's ";", "$(…)", "&" and quotes reach it untouched),
// and reaps it; 查看条目 shows the item the action made.
TEST_F(FrameProcess, AnActionsLinkResultShowsItsQrCodeAndOpensThroughTheOpenerAlone) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  const std::string link = "https://example.org/s;x$(id)&q='1'";
  WriteLinkPlugin(link);
  const std::string opened = FakeOpener();
  RunLinkActionOn("a page worth sharing");
  if (HasFatalFailure()) return;
  std::vector<Element> d;
  std::optional<Element> text, qr, open;
  // Until the dialog has come to rest on the screen (it moves in).
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        text = In(d, "result-text", "action-result-body");
        open = In(d, "open-link", "action-result-body");
        std::optional<Element> now = In(d, "qr-image", "action-result-body");
        const bool still = now && qr && now->x == qr->x && now->y == qr->y;
        qr = now;
        return text && open && still && qr->x >= 12 && qr->y >= 12 && qr->x + 180 <= 1280 && qr->y + 180 <= 800;
      },
      30s))
      << Describe();
  EXPECT_EQ(text->text, link);
  EXPECT_NEAR(qr->w, 168, 1);
  EXPECT_NEAR(qr->h, 168, 1);
  // Read off the screen as a phone would, with a margin of the frame.
  std::string decoded;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int x = static_cast<int>(qr->x) - 12, y = static_cast<int>(qr->y) - 12, side = 192;
        decoded = DecodeQr(ScreenLuminance(x_, x, y, side, side), side, side);
        return decoded == link;
      },
      10s))
      << decoded;
  EXPECT_EQ(Slurp(opened), "") << "nothing is opened before the button";

  Move(*open);
  std::this_thread::sleep_for(200ms);
  Click(*open);
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(opened).empty(); }, 30s)) << Describe();
  // Time for a second start or a shell's side effect to show.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Slurp(opened), "1\n" + link + "\n");
  // The opener ended and was reaped: no zombie of it under a role.
  auto zombies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = Slurp(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(xdg-open)") == std::string::npos) continue;
      if (close + 2 < stat.size() && stat[close + 2] != 'Z') continue;
      const pid_t parent = std::atoi(stat.c_str() + close + 4);
      std::string environ = Slurp("/proc/" + std::to_string(parent) + "/environ");
      std::replace(environ.begin(), environ.end(), '\0', '\n');
      if (environ.find("\nKIVO_HOME=" + profile_ + "\n") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return zombies() == 0; }, 10s)) << "the opener was left unreaped";
  // The dialog stays until closed; 查看条目 closes it and opens the item
  // the action made in the detail.
  std::optional<Element> view = In(Dump(), "view-item", "action-result-body");
  ASSERT_TRUE(view) << Describe();
  Move(*view);
  std::this_thread::sleep_for(200ms);
  Click(*view);
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return !Has(d, "action-result-body") && ShowsIn(d, link, "detail-body");
      },
      30s))
      << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// An image export as a user makes it: the row menu's 导出图片 asks the
// desktop's file chooser portal (once, modal, with the image's own name
// and a PNG filter), and the image lands whole on the file the user
// chose, over the older file of that name, with the mode any saved file
// gets under the user's umask, and nothing of the write left beside it;
// the toast names the file, and its 在文件夹中显示 opens the file's folder
// through the desktop's opener.
TEST_F(FrameProcess, AnImageExportAsksThePortalAndWritesTheChosenFile) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  const std::string saved = dir_.path() + "/saved", chosen = saved + "/shot.png";
  fs::create_directories(saved);
  std::ofstream(chosen) << "an older file";
  FakeFileChooser portal(bus.address(), chosen);
  ASSERT_TRUE(portal.ok());
  const std::string opened = FakeOpener();
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  umask_ = 027;

  ASSERT_NO_FATAL_FAILURE(ExportOnePixelImage());
  ASSERT_TRUE(WaitUntil([&] { return Slurp(chosen) == kOnePixelPng; }, 30s)) << Describe();
  const std::vector<FakeFileChooser::Asked> asked = portal.asked();
  ASSERT_EQ(asked.size(), 1u);
  // The built-in action's title in the desktop's language.
  EXPECT_EQ(asked[0].title, "Export image");
  EXPECT_TRUE(asked[0].modal);
  // The image's own name: image-YYYYMMDD-HHMMSS.png.
  EXPECT_TRUE(asked[0].name.starts_with("image-") && asked[0].name.ends_with(".png") &&
              asked[0].name.size() == std::string("image-20260101-000000.png").size())
      << asked[0].name;
  EXPECT_NE(asked[0].filters.find("'PNG'"), std::string::npos) << asked[0].filters;
  EXPECT_NE(asked[0].filters.find("'*.png'"), std::string::npos) << asked[0].filters;
  EXPECT_EQ(portal.closed(), 0) << "an answered request is not closed";
  struct stat st{};
  ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(saved)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"shot.png"});
  std::optional<Element> reveal;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        reveal.reset();
        for (const Element& e : d) {
          if (e.role == "button" && e.label == "Show in folder" && e.w > 0) reveal = e;
        }
        return reveal && std::any_of(d.begin(), d.end(), [](const Element& e) {
                 return e.text.find("shot.png") != std::string::npos;
               });
      },
      30s))
      << Describe();
  if (reveal) {
    EXPECT_EQ(Slurp(opened), "");
    Move(*reveal);
    std::this_thread::sleep_for(200ms);
    Click(*reveal);
    const std::string want = "1\n" + fs::canonical(saved).string() + "\n";
    EXPECT_TRUE(WaitUntil([&] { return Slurp(opened) == want; }, 30s)) << Describe();
    EXPECT_EQ(Slurp(opened), want);
  }

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// With no portal on the session bus the toolkit's own save dialog asks: a
// path typed into its name field, and Enter, is where the image lands.
TEST_F(FrameProcess, WithoutAPortalTheToolkitsSaveDialogTakesTheTypedPath) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::displaytest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.reason();
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const std::string saved = dir_.path() + "/typed";
  fs::create_directories(saved);
  const std::string chosen = fs::canonical(saved).string() + "/picked.png";

  ASSERT_NO_FATAL_FAILURE(ExportOnePixelImage());

  // The dialog: a top-level window of that title (no window manager runs,
  // so its place is the root's).
  Window dialog = 0;
  auto find = [&] {
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    dialog = 0;
    // A window may go between the listing and the look at it (the roles'
    // own short-lived windows): its errors are no failure here.
    XSync(x_, False);
    auto* was = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    struct restore {
      Display* x;
      decltype(was) handler;
      ~restore() {
        XSync(x, False);
        XSetErrorHandler(handler);
      }
    } back{x_, was};
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) return false;
    for (unsigned int i = 0; i < n && dialog == 0; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(x_, kids[i], &name) && name != nullptr) {
        if (std::string(name) == "Export image" && XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable)
          dialog = kids[i];
        XFree(name);
      }
    }
    if (kids != nullptr) XFree(kids);
    return dialog != 0;
  };
  ASSERT_TRUE(WaitUntil(find, 30s)) << "no save dialog showed";
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x_, dialog, &a));
  XTestFakeMotionEvent(x_, -1, a.x + a.width / 2, a.y + a.height / 2, CurrentTime);
  XFlush(x_);
  std::this_thread::sleep_for(1s);
  // The name field has the focus with the suggested name in it.
  const KeyCode ctrl = XKeysymToKeycode(x_, XK_Control_L);
  XTestFakeKeyEvent(x_, ctrl, True, CurrentTime);
  Press(XK_a);
  XTestFakeKeyEvent(x_, ctrl, False, CurrentTime);
  for (char c : chosen) {
    switch (c) {
      case '/': Press(XK_slash); break;
      case '.': Press(XK_period); break;
      case '-': Press(XK_minus); break;
      case '_': Press(XK_underscore, true); break;
      default:
        if (std::isupper(static_cast<unsigned char>(c))) {
          Press(static_cast<KeySym>(std::tolower(static_cast<unsigned char>(c))), true);
        } else {
          Press(static_cast<KeySym>(c));
        }
    }
  }
  std::this_thread::sleep_for(300ms);
  Press(XK_Return);
  EXPECT_TRUE(WaitUntil([&] { return Slurp(chosen) == kOnePixelPng; }, 30s)) << "nothing written at " << chosen;
  EXPECT_TRUE(WaitUntil([&] { return !find(); }, 30s)) << "the dialog stayed";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A plug-in action's result the action did not put on the clipboard: the
// dialog's 复制 copies the new item through the service, after which the
// display's clipboard holds the result's text, the badge says so and the
// button reads 再次复制; a text that is no link gets neither a QR code nor
// 打开链接.
TEST_F(FrameProcess, TheResultDialogsCopyPutsTheNewItemOnTheClipboard) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  if (!ClipboardText()) GTEST_SKIP() << "no xclip on this machine";
  const std::string result = "Grüße aus dem 剪贴板, no link";
  WriteLinkPlugin(result);
  RunLinkActionOn("a note to pass on");
  if (HasFatalFailure()) return;
  std::vector<Element> d;
  std::optional<Element> copy, before;
  // Until the dialog has come to rest (it moves in).
  ASSERT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        std::optional<Element> now = In(d, "copy-result", "action-result-body");
        const bool still = now && before && now->x == before->x && now->y == before->y;
        before = now;
        copy = now;
        return still && ShowsIn(d, result, "result-text");
      },
      30s))
      << Describe();
  EXPECT_FALSE(ShowsIn(d, "Copy again", "copy-result"));
  EXPECT_FALSE(Has(d, "copied-badge"));
  EXPECT_FALSE(In(d, "qr-image", "action-result-body").has_value());
  EXPECT_FALSE(In(d, "open-link", "action-result-body").has_value());
  EXPECT_NE(ClipboardText(), result) << "the action was not asked to copy its result";

  Tap(*copy);
  EXPECT_TRUE(WaitUntil([&] { return ClipboardText() == result; }, 30s)) << ClipboardText().value_or("");
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return ShowsIn(d, "Copied to the clipboard automatically", "copied-badge") &&
               ShowsIn(d, "Copy again", "copy-result");
      },
      30s))
      << Describe();
  // Copying leaves the dialog open.
  EXPECT_TRUE(In(d, "result-text", "action-result-body").has_value());

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The restart toast follows what waits for a restart: a new inbox folder
// asks for one ("Some settings take effect at the next start."); closed,
// it stays closed while that is all; a plug-in list changed on top of it
// names the plug-ins instead and shows again, and its 立即重启 restarts
// the service, after which nothing waits and no restart toast shows.
TEST_F(FrameProcess, TheRestartToastFollowsItsReasonAndRestartsTheService) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  WriteLinkPlugin("unused");
  // A custom inbox must exist: the service refuses to start on one that
  // does not.
  fs::create_directories(dir_.path() + "/inbox");
  const std::string inbox = "[storage]\ninbox = \"" + dir_.path() + "/inbox\"\n";
  std::ofstream(profile_ + "/config.toml") << "[storage]\n";
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "activity-rail"); }, 60s)) << Describe();
  // Nothing waits for a restart yet.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(ToastShows("restart-required")) << Describe();

  WriteConfig(inbox);
  const std::string later = "Some settings take effect at the next start.";
  std::optional<Element> close = AtRest([&] { return ToastPart("restart-required", later, "close"); }, 30s);
  ASSERT_TRUE(close) << Describe();
  EXPECT_TRUE(ToastPart("restart-required", "Restart now", "0").has_value()) << Describe();
  Tap(*close);
  ASSERT_TRUE(WaitUntil([&] { return !ToastShows("restart-required"); }, 30s)) << Describe();
  // The same reason, seen again every frame, does not bring it back.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(ToastShows("restart-required")) << Describe();

  WriteConfig(inbox + "\n" + kLinkPluginConfig);
  const std::string plugins = "Plugin settings were saved. Quit and restart the desktop app for them to take effect.";
  std::optional<Element> restart = AtRest([&] { return ToastPart("restart-required", plugins, "0"); }, 30s);
  ASSERT_TRUE(restart) << Describe();
  EXPECT_FALSE(ToastPart("restart-required", later, "0").has_value()) << "one restart toast at a time";

  Tap(*restart);
  // The old window closes before the service stops, and the new one opens
  // only once the next service is up: the dump is cleared between the two,
  // so what is read afterwards is the new window's own. (Cleared once the
  // new service shows instead, it could go after the new window's first
  // frames on a loaded machine, and an idle window draws no more.)
  ASSERT_TRUE(WaitUntil([&] { return !Running(service); }, 90s)) << "the service was not stopped: " << Describe();
  fs::remove(dump_ + ".gui-1");
  pid_t next = 0;
  ASSERT_TRUE(WaitUntil([&] { return (next = ServicePid()) > 0 && next != service; }, 90s)) << "no new service";
  started_.push_back(next);
  ASSERT_TRUE(WaitUntil([&] { return Has(Dump(), "activity-rail"); }, 60s)) << "no window after the restart";
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(ToastShows("restart-required")) << Describe();
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto actions = client.Actions(kivo::runtime::Context::Background());
  ASSERT_TRUE(actions) << actions.error().Text();
  EXPECT_TRUE(std::any_of(actions->begin(), actions->end(), [](const auto& a) { return a.key == "acme.link/share"; }))
      << "the restarted service runs the plug-in list it was restarted for";

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// The makers' announcements from a feed of the test's own on loopback
// (KIVO_ANNOUNCEMENTS_URL): the sidebar's card shows the warning before
// the earlier news; 查看详情 opens the detail with the content's Markdown
// stripped, and its 不再显示 dismisses it for good (kept in
// desktop-setup.json), after which the card shows the news; closing that
// one dismisses it too. The feed is asked once while the window runs (the
// next fetch waits 300 s); a new window asks again and shows neither.
TEST_F(FrameProcess, TheFeedsAnnouncementsShowInTheSidebarUntilDismissedForGood) {
  if (!ProcessTest::StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  kivo::relayclient::testrelay::Relay feed;
  const nlohmann::json news{{"id", "news-1"},
                            {"severity", "info"},
                            {"title", "Plain news"},
                            {"content", "Nothing urgent."},
                            {"publishedAt", "2026-12-30T10:00:00Z"}};
  const nlohmann::json warning{{"id", "warn-1"},
                               {"severity", "warning"},
                               {"title", "Mind the update"},
                               {"content", "Read **this** [guide](https://k.example/g) first."},
                               {"publishedAt", "2026-12-31T09:30:00Z"}};
  const std::string body = nlohmann::json{{"announcements", nlohmann::json::array({news, warning})}}.dump();
  feed.SetInject([&](const kivo::relayclient::testrelay::Seen& s) -> std::optional<kivo::relayclient::testrelay::Reply> {
    if (s.target.rfind("/announcements?", 0) != 0) return kivo::relayclient::testrelay::Reply{.status = 404};
    return kivo::relayclient::testrelay::Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
  });
  auto asked = [&] {
    int n = 0;
    for (const auto& s : feed.Requests()) n += s.target.rfind("/announcements?", 0) == 0;
    return n;
  };
  env_.emplace_back("KIVO_ANNOUNCEMENTS_URL", feed.Origin() + "/announcements");
  auto dismissed = [&] {
    const auto state = nlohmann::json::parse(Slurp(profile_ + "/desktop-setup.json"), nullptr, false);
    std::vector<std::string> ids;
    if (state.is_object() && state.contains("dismissed_announcements")) ids = state["dismissed_announcements"].get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The card's part keyed `part` once the card shows `title` and has come
  // to rest.
  auto card = [&](const std::string& title, const std::string& part) {
    return AtRest(
        [&]() -> std::optional<Element> {
          const std::vector<Element> d = Dump();
          if (!ShowsIn(d, title, "sidebar-announcement")) return std::nullopt;
          return In(d, part, "sidebar-announcement");
        },
        60s);
  };

  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  std::optional<Element> details = card("Mind the update", "action");
  ASSERT_TRUE(details) << Describe();
  EXPECT_TRUE(ShowsIn(Dump(), "View details", "sidebar-announcement"));
  const auto first = feed.Requests();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.front().target.find("product=desktop"), std::string::npos) << first.front().target;
  EXPECT_NE(first.front().target.find("locale=en"), std::string::npos) << first.front().target;

  Tap(*details);
  std::optional<Element> content, dismiss;
  std::vector<std::string> texts;  // what the dialog shows
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Element> d = Dump();
        content = InDialog(d, "content");
        dismiss = InDialog(d, "dismiss");
        if (!content || !dismiss || !ShowsIn(d, "Notice", "severity")) return false;
        texts.clear();
        for (const Element& b : d) {
          if (b.role != "dialog") continue;
          for (const Element& e : d) {
            if (!e.text.empty() && e.x >= b.x && e.y >= b.y && e.x < b.x + b.w && e.y < b.y + b.h) texts.push_back(e.text);
          }
        }
        return true;
      },
      30s))
      << Describe();
  std::string shown;
  for (const std::string& t : texts) shown += "[" + t + "] ";
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Read this guide first."), texts.end()) << shown;
  // Reading the detail dismisses nothing.
  EXPECT_TRUE(dismissed().empty());
  std::this_thread::sleep_for(500ms);  // the sheet moves in
  ASSERT_TRUE((dismiss = InDialog(Dump(), "dismiss")).has_value());
  Tap(*dismiss);
  EXPECT_TRUE(WaitUntil([&] { return dismissed() == std::vector<std::string>{"warn-1"}; }, 30s)) << Describe();

  // The next one in the feed takes the card.
  std::optional<Element> close = card("Plain news", "close");
  ASSERT_TRUE(close) << Describe();
  EXPECT_FALSE(ShowsIn(Dump(), "Mind the update", "sidebar-announcement"));
  Tap(*close);
  EXPECT_TRUE(WaitUntil([&] { return dismissed() == std::vector<std::string>{"news-1", "warn-1"}; }, 30s))
      << Describe();
  EXPECT_TRUE(WaitUntil([&] { return !ShowsIn(Dump(), "Plain news", "sidebar-announcement"); }, 30s)) << Describe();
  EXPECT_EQ(asked(), 1) << "a second fetch within 300 s";

  // A new window asks the feed again and shows neither.
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  fs::remove(dump_ + ".gui-1");
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return asked() == 2 && Has(Dump(), "activity-rail"); }, 60s)) << Describe();
  std::this_thread::sleep_for(3s);
  const std::vector<Element> d = Dump();
  EXPECT_FALSE(ShowsIn(d, "Mind the update", "sidebar-announcement") || ShowsIn(d, "Plain news", "sidebar-announcement"))
      << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}
