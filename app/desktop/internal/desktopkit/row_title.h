// The title of the settings row whose control is being drawn. A field or
// choice in that control which the title already names leaves its own
// label unshown (it stays the control's accessible name), so the row
// reads its name once.
//
// Thread-safety: the window's UI thread; one title per thread.
#pragma once

#include <string>
#include <string_view>

namespace kivo::desktopkit {

// Empty outside a row's control.
const std::string& CurrentRowTitle();

// Names the row for the controls drawn while it lives; the title before it
// comes back when it ends (a row inside another's control).
class RowTitleScope {
 public:
  explicit RowTitleScope(std::string_view title);
  ~RowTitleScope();
  RowTitleScope(const RowTitleScope&) = delete;
  RowTitleScope& operator=(const RowTitleScope&) = delete;

 private:
  std::string outer_;
};

// Whether a control labelled `label` is named by the row it sits in.
inline bool NamedByRow(std::string_view label) { return !label.empty() && label == CurrentRowTitle(); }

}  // namespace kivo::desktopkit
