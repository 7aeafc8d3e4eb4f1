/*
 * Answers the panel's mirror interface from a main window's viewState, forwarding to the fields
 * and functions the window itself uses. It keeps no copy of that state, so a change made through
 * the record shows in the window at once, and the other way round. One class covers both kinds of
 * ownership: a borrowed viewState, or a Desktop the record holds and closes. The methods that
 * reach into the live mirror themselves check for it first and do nothing without one.
 */
#include "app/desktop/internal/desktopui/quick_mirror_window.h"

#include <utility>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

// Skips UTF-8 continuation bytes (10xxxxxx) and so counts one per code point: "😀 @pho" is 9 bytes
// and gives 6.
int codePoints(std::string_view s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Each of the panel's reads and changes of its mirror, as the fields of a
// main window's state: the rows are the window's history rows, the search
// its query override and search field, the words its own.
class windowQuickMirror final : public quickMirror {
 public:
  explicit windowQuickMirror(viewState& v) : v_(v) {}
  // The Desktop must not be null, as its state is bound here for the record's whole life.
  explicit windowQuickMirror(std::unique_ptr<Desktop> owned) : owned_(std::move(owned)), v_(owned_->d()) {}

  viewState& window() { return v_; }

  liveState* live() const override { return v_.live; }
  void poll() override {
    if (v_.live) pollMirror(*v_.live, v_);
  }
  void loadPage(bool more) override {
    if (v_.live) v_.live->history.load(*v_.live, historyRowsOf(v_), more);
  }
  // Closing does not release the Desktop, so v_ stays bound to a living viewState and the
  // accessors can still be called until the record is destroyed.
  void close() override {
    if (owned_) owned_->Close();
  }

  // The window's own conditions, such as its kind and query, keep their values but no longer
  // decide the search once this is set.
  void setSearch(HistorySearchQuery q) override { v_.queryOverride = std::move(q); }
  void setSearchText(const std::string& text) override {
    v_.search.buffer = text;
    // Start and end are code points, not bytes: text.size() would put the caret past the end of
    // any text that is not plain ASCII.
    v_.search.start = v_.search.end = codePoints(text);
  }
  HistorySearchQuery search(runtime::TimePoint now) const override { return historySearchQuery(v_, now); }

  const std::vector<entry>& rows() const override { return v_.entries; }
  const std::string& selected() const override { return v_.selected; }
  // Uses the window's own selection method instead of writing v_.selected, so whatever else the
  // window does on a selection happens here too.
  void select(const std::string& id) override { v_.selectEntry(id); }

  std::string language() const override { return v_.currentLanguage(); }
  const std::string& presetLanguage() const override { return v_.language; }
  const std::string& tr(std::string_view text) const override { return v_.tr(text); }
  const std::vector<historyTag>& tags() const override { return v_.tags; }
  const std::vector<device>& devices() const override { return v_.devices; }
  std::string tagLabel(const std::string& id) const override { return v_.tagLabel(id); }
  std::string sourceName(std::string_view source) const override { return v_.sourceName(source); }
  std::string originLabel(std::string_view source, std::string_view fallback) const override {
    return v_.historyOriginLabel(source, fallback);
  }
  std::string filterLabel(std::string_view dimension, std::string_view value, std::string_view label) const override {
    // Qualified because this member hides the free function of the same name; toggleFavorites
    // below needs the same.
    return desktopui::filterLabel(v_, dimension, value, label);
  }

  void setPresetLanguage(std::string language) override { v_.language = std::move(language); }
  void setPreferredLanguages(std::vector<std::string> languages) override {
    v_.preferredLanguages = std::move(languages);
  }
  void setDevices(std::vector<device> devices) override { v_.devices = std::move(devices); }

  void deleteEntries(const std::vector<std::string>& ids) override {
    if (v_.live) deleteLiveEntries(*v_.live, mutationWindowOf(v_), ids);
  }
  void toggleFavorites(const std::vector<std::string>& ids) override { desktopui::toggleFavorites(v_, ids); }
  void saveConfig(api::Json config) override {
    if (v_.live) {
      saveLiveConfigTOMLThen(*v_.live, mutationWindowOf(v_), configViewOf(v_), false, nullptr, std::move(config));
    }
  }
  Status openLink(std::string_view link) const override { return openExternalURL(v_, link); }

 private:
  // Must stay declared before v_. Members are built in declaration order, and the owning
  // constructor binds v_ through owned_.
  std::unique_ptr<Desktop> owned_;  // null when the window is borrowed
  viewState& v_;
};

}  // namespace

std::unique_ptr<quickMirror> quickMirrorOf(viewState& v) { return std::make_unique<windowQuickMirror>(v); }

std::unique_ptr<quickMirror> newQuickMirror(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock) {
  return std::make_unique<windowQuickMirror>(NewDesktop(ctx, client, clock));
}

viewState* quickMirrorWindow(quickMirror& m) {
  auto* w = dynamic_cast<windowQuickMirror*>(&m);
  return w ? &w->window() : nullptr;
}

}  // namespace kivo::desktopui
