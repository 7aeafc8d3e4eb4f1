// The frame's side of the history workspace: its record over the window
// and the whole-window entries of view_state.h, each through the record.
#include <memory>
#include <utility>

#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/tag_editor.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/room_contexts.h"

namespace kivo::desktopui {

historyView historyViewOf(viewState& v) {
  viewState* w = &v;
  historyView h{
      .frame = frameContextOf(v),
      .state = v.history,
      .tags = v.tags,
      .tagEditor = v.tagEditor,
      .tagManager = v.tagManager,
      .tagsOpen = v.tagsOpen,
      .nav = v.nav,
      .tag = v.tag,
      .entries = v.entries,
      .selected = v.selected,
      .list = v.list,
      .live = v.live,
      .window = {},
  };
  historyHooks& hw = h.window;
  hw.mutate = [w](liveOperation op, std::string successText, runtime::Duration timeout) {
    if (w->live) mutateWithinOnSuccess(*w->live, *w, std::move(op), std::move(successText), timeout);
  };
  hw.setEntryTags = [w](const std::string& id, std::vector<std::string> tags) {
    if (w->live) setEntryTags(*w->live, *w, id, std::move(tags));
  };
  hw.saveConfig = [w](api::Json config, std::function<void()> applied) {
    if (w->live) saveLiveConfigTOMLThen(*w->live, *w, false, std::move(applied), std::move(config));
  };
  if (v.live) {
    hw.configSaved = [weak = std::weak_ptr<LiveCore>(v.live->core)](const runtime::Context& ctx, api::Json state) {
      if (auto c = weak.lock()) {
        (void)postWithin(*c, ctx, [state = std::move(state)](viewState& view) {
          if (view.live) applyConfigState(*view.live, view, state);
        });
      }
    };
  }
  return h;
}

void projectTags(viewState& v, const std::vector<std::string>& names) {
  withHistoryView(v, [&](const historyView& h) { projectTags(h, names); });
}

void tagSheet(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withHistoryView(v, [&](const historyView& h) { tagSheet(h, ui, dark, colors); });
}

void detailTags(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, const entry& e) {
  withHistoryView(v, [&](const historyView& h) { detailTags(h, ui, dark, colors, e); });
}

void toggleFavorites(viewState& v, const std::vector<std::string>& ids) {
  withHistoryView(v, [&](const historyView& h) { toggleFavorites(h, ids); });
}

void togglePin(viewState& v) {
  withHistoryView(v, [](const historyView& h) { togglePin(h); });
}

}  // namespace kivo::desktopui
