// The JSON card of the detail body: a summary, a collapsible tree of the
// members of an entry's JSON text, the raw text behind a disclosure, and a
// copy of a pretty-printed form.
//
// The tree is built once per entry (kept under the card's element, rebuilt
// only when the card shows another entry) and is bounded: at most
// kJSONTreeBudget member nodes in all, kJSONTreeDepth levels, and
// kJSONValueCut characters of a value; a list that was cut ends in a
// "more" marker. The texts that reach it are at most 32 KiB (the preview
// loader's bound).
//
// Thread-safety: the window's UI thread; jsonDetailNodes and prettyJSONText
// are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct frameContext;

inline constexpr int kJSONTreeBudget = 256;
inline constexpr int kJSONTreeDepth = 16;
inline constexpr size_t kJSONValueCut = 160;

enum jsonValueKind : int { jsonString = 0, jsonNumber, jsonBool, jsonOther, jsonObject, jsonArray, jsonMore };

struct jsonDetailNode {
  std::string key;  // an array element's index in decimal
  bool inArray = false;
  int kind = jsonOther;
  std::string value;  // raw, cut; empty for containers
  int64_t childCount = 0;
  std::string label;
  std::vector<jsonDetailNode> children;
  bool open = false;
};

// The members of the JSON object or array `text` (none for anything
// else), as nodes; `budget` is shared by every call for one tree.
std::vector<jsonDetailNode> jsonDetailNodes(std::string_view text, int depth, int& budget);
// Re-indented with two spaces; the text unchanged when it is not JSON.
std::string prettyJSONText(std::string_view text);

// Copies through `copy`; translates through `v`.
void renderJSONPreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const copyToClipboard& copy,
                       const entry& e, const previewPalette& p);

}  // namespace kivo::desktopui
