// The virtualised list: a scroll container that builds only the rows that
// meet its viewport, with a bound cursor and a bound selection set, the
// usual pointer and keyboard selection gestures, pinned header rows, and a
// scroll position that holds on to the rows the user is looking at.
//
//   ListViewState st;                      // lives as long as the view
//   st.cursor = &cur; st.selection = &sel; // bindings, set every frame
//   st.key = ...; st.header = ...;
//   ListResult r = List(ui, st, props, style, [&](int row, bool selected) { ...row content... });
//
// Rows. Each row is identified by its key (st.key), unique among the
// rows; the row's element is keyed by it, so its hover, animation and local state follow the row
// while rows are inserted or removed around it. Heights are measured as
// rows are laid out: a row not measured yet counts with props.estimate
// (or props.row_estimate), and a measurement that differs redraws once.
//
// Scroll anchoring. The position is held as (key of the first visible
// row, distance from its top): a frame in which rows were added or
// removed above the viewport finds that row again and keeps it where it
// was on screen. A wheel turn moves the position by its pixels; the
// container's own offset is then rewritten from the anchor.
//
// Cursor. The cursor is an index, but the list remembers the key of its
// row and follows that row when it moves; only when the key left the rows
// does the index stay (clamped to the rows). A write to *cursor from
// outside (a new value since the list's last frame) is taken as it is,
// and ForgetCursorKey makes the list take the bound index afresh.
//
// Gestures (rows only; header rows are never selected nor made the
// cursor by them): a click makes the row the only selected one and the
// cursor; Ctrl+click toggles it; Shift+click selects the range from the
// pivot (with Ctrl adding to the selection). Up, Down, Home, End, Page Up
// and Page Down move the cursor and select its row alone, with Shift
// extending from the pivot and with Ctrl moving the cursor only; Ctrl+A
// selects every row; Ctrl+Space toggles the cursor row. Enter on a row and
// a double click on a row submit the list. A keyboard move brings the
// cursor row into view. Without `multi` every gesture selects one row; with
// it the list says it is multi-selectable.
// While the list has keyboard focus, the cursor row is ringed in the
// theme's focus colour.
//
// Thread-safety: UI thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

// A set of string keys and a change stamp. Every change (clearing a set
// that is not empty, adding an absent key, removing a present one) takes
// the next value of one process-wide counter, so two stamps are equal only
// when nothing changed in between, across every set of the process.
class SelectionSet {
 public:
  bool Has(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  // True when the set changed.
  bool Add(std::string_view key);
  bool Remove(std::string_view key);
  bool Toggle(std::string_view key) { return Has(key) ? Remove(key) : Add(key); }
  void Clear();
  size_t Count() const { return keys_.size(); }
  bool Empty() const { return keys_.empty(); }
  uint64_t stamp() const { return stamp_; }
  // Ascending by byte value.
  const std::set<std::string, std::less<>>& keys() const { return keys_; }

 private:
  static uint64_t NextStamp();
  std::set<std::string, std::less<>> keys_;
  uint64_t stamp_ = 0;
};

// The list's lasting state, owned by the caller and handed to List every
// frame. The bindings are set by the owner before each List call.
struct ListViewState {
  int* cursor = nullptr;
  SelectionSet* selection = nullptr;
  std::function<std::string(int)> key;     // row → key (required)
  std::function<bool(int)> header;         // pinned rows outside every selection
  std::function<std::string(int)> label;   // accessibility name of a row
  std::function<int(std::string_view)> find;  // key → row, -1 when absent; optional

  // One scroll request, carried out by the next List call; a later
  // request replaces an earlier one.
  void ScrollToTop() { request_ = Request::Top; }
  void ScrollToRow(int row) {
    request_ = Request::Row;
    request_row_ = row;
  }
  // The cursor takes the bound index as it is at the next List call.
  void ForgetCursorKey() { cursor_key_.clear(); }

  // After the last List call: the first and last visible row (0 and -1
  // before the first layout, or with no rows) and whether a layout has
  // happened.
  int first_visible() const { return first_; }
  int last_visible() const { return last_; }
  bool laid_out() const { return laid_out_; }
  float offset() const { return offset_; }
  // The row whose top the position is held on, and the distance.
  const std::string& anchor_key() const { return anchor_key_; }

 private:
  friend struct ListRun;
  enum class Request : uint8_t { None, Top, Row };
  Request request_ = Request::None;
  int request_row_ = -1;
  std::string cursor_key_;
  int cursor_written_ = -1;
  std::string pivot_key_;
  int pivot_ = -1;
  std::string anchor_key_;
  float anchor_delta_ = 0;
  float offset_ = 0;
  float viewport_ = 0;
  int first_ = 0, last_ = -1;
  int anchor_row_ = -1;  // where the anchor's key was last frame
  bool laid_out_ = false;
  bool keyboard_ = false;  // the last gesture came from the keys
  // Measured heights that differ from the estimate, by key.
  std::unordered_map<std::string, float> measured_;
  std::vector<float> tops_;  // reused every frame, kept while rows and heights stay
  std::vector<int> headers_;  // the header rows, in order, made with the tops
  uint64_t tops_revision_ = 0;
  bool tops_stale_ = true;  // a measured height changed since the tops were made
};

struct ListProps {
  int count = 0;
  bool multi = true;
  std::string label;         // accessibility name of the list
  float estimate = 40;       // height of a row not measured yet
  std::function<float(int)> row_estimate;  // per row, when given
  // The rows' identity, when the owner knows it: while `count` and a
  // revision other than 0 stay as they were in the last frame, every row
  // keeps its key, its estimate and whether it is a header, so the rows'
  // positions and sections are not worked
  // out again (a long list then costs what its rows in view cost). 0: the
  // rows may have changed in any frame.
  uint64_t revision = 0;
  float overscan = 120;      // pixels built beyond each viewport edge
  // Runs inside the container once this frame's offset is settled (wheel,
  // anchoring, scroll requests, keyboard moves) and before the rows, with
  // the container as Current(): the place for a scroll bar, which must see
  // the offset the frame shows.
  std::function<void()> decorate;
};

struct ListResult {
  Interaction list;        // the scroll container
  int index = -1;          // its index in the frame's tree
  bool submitted = false;  // Enter on the cursor row or a double click on a row
};

// Builds the list as a scroll container (Current() is the container when
// `on_open` runs, for the caller's decorations). `row` builds the content
// of a row inside the row's element (keyed, hit-testable, role "option"
// with its selected state, or "presentation" for headers).
ListResult List(Ui& ui, ListViewState& st, const ListProps& p, const Style& style,
                const std::function<void(int row, bool selected)>& row,
                const std::function<void()>& on_open = {});

}  // namespace kivo::ui
