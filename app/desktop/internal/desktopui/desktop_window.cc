/*
 * Drives one window's frame: the mirror is polled into the view state, the root view is built from
 * that state, and the mirror then gets a second pass over whatever the build changed. Clipboard
 * text and the first-history callback are settled last, from the finished state. The fallback view
 * reads the same state and reports the rows it built back to the mirror.
 */
#include "app/desktop/internal/desktopui/desktop_window.h"

#include <algorithm>
#include <utility>

#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/toasts.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

std::unique_ptr<Desktop> NewDesktop(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock) {
  std::unique_ptr<Desktop> d(new Desktop());
  d->view_.live = d->live_.get();
  d->view_.toasts = &d->toasts_;
  d->live_->start(ctx, client, clock);
  return d;
}

Desktop::~Desktop() { Close(); }

void Desktop::Close() { live_->close(); }

void Desktop::ShowToast(std::string_view status, std::string_view title, revorir::ToastOptions options) {
  showToast(view_, status, title, std::move(options));
}

void Desktop::View(ui::Ui& ui, RedrawHandle redraw, bool hidden) {
  live_->bindWake(std::move(redraw));
  pollMirror(*live_, view_);
  if (rootView) {
    rootView(ui, view_);
  } else {
    historyRows(ui, view_);
  }
  // Runs after the build because input, such as a typed query, changes the view state while the
  // view is built; the poll above has already passed by then.
  mirrorAfterView(*live_, view_);
  if (view_.clipboardWrite) {
    // Both fields are reset as they are read, so a text is written once and its secret mark cannot
    // stick to the next copy.
    ui.WriteClipboard(*std::exchange(view_.clipboardWrite, std::nullopt), std::exchange(view_.clipboardWriteSecret, false));
  }
  const liveState& s = *live_;
  if (firstHistoryFrame && view_.page == "history" && s.history.connected && s.history.loaded && !hidden &&
      s.history.displayedQuery == historySearchQuery(view_, s.now())) {
    auto fn = std::move(firstHistoryFrame);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly, and before
    // the call, which lets the callback install another one.
    firstHistoryFrame = nullptr;
    fn();
  }
}

void historyRows(ui::Ui& ui, viewState& v) {
  revorir::Kit kit{false, nullptr};
  constexpr float kRow = 28;
  ui::Style page;
  page.grow = 1;
  page.padding = ui::Edges::XY(16, 8);
  page.align_items = ui::Align::Stretch;
  ui.Key("history");
  ui.Open(ui::Kind::Box, page);
  const liveState* s = v.live;
  if (s && !s->history.readError.empty()) {
    ui.Key("read-error");
    kit.Text(ui, v.tr(s->history.readError), "body-2-medium");
    ui.Current().text_style.color = kit.Color("text-error-primary");
  }
  // Only the rows that meet the window are built.
  const int fit = std::max(1, static_cast<int>((ui.height() - 40) / kRow));
  // At a height of 400, (400 - 40) / 28 gives 12 rows; a very low window still gets one.
  const int shown = std::min(fit, static_cast<int>(v.entries.size()));
  ui::Style rows;
  rows.grow = 1;
  rows.align_items = ui::Align::Stretch;
  ui.Key("history-rows");
  ui.Open(ui::Kind::Box, rows);
  for (int i = 0; i < shown; ++i) {
    const entry& e = v.entries[static_cast<size_t>(i)];
    ui::Style row;
    row.height = kRow;
    row.axis = ui::Axis::Row;
    row.align_items = ui::Align::Center;
    ui.Key(e.id);
    ui.Open(ui::Kind::Box, row);
    ui.Key("title");
    kit.Text(ui, e.title.empty() ? e.id : e.title, "body-2-regular");
    ui.Close();
  }
  ui.Close();
  ui.Close();
  if (s && shown > 0) {
    // The range is inclusive, so with no rows its end would be -1; the guard prevents that.
    v.live->history.browse(*v.live, historyRowsOf(v), 0, shown - 1, static_cast<int>(v.entries.size()));
  }
}

}  // namespace kivo::desktopui
