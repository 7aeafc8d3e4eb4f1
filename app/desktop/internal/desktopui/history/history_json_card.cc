/*
 * Draws the JSON card and turns an entry's text into the tree it shows. renderJSONPreview keeps a
 * jsonDetailState between frames and, when the entry changes, refills it through jsonDetailNodes,
 * which splits one level at a time with membersOf and recurses into containers. renderNodes then
 * walks the stored nodes and writes clicks back into their open flags, so the tree serves as both
 * data and view state. The raw text and the pretty copy work from the entry's text and do not pass
 * through the tree.
 */
#include "app/desktop/internal/desktopui/history/history_json_card.h"

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/ui/bases.h"
#include "internal/jsonutil/scan.h"
#include "internal/textutil/quote.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the view without copying; text made only of blanks gives an empty view.
std::string_view trimJSON(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The raw elements of a JSON array text, split at the commas of its top
// level. Bounded by one pass over the text; on a text that is not a whole
// array the split stops where it stops making sense (never past the end).
bool splitArray(std::string_view raw, std::vector<std::string_view>& out) {
  raw = trimJSON(raw);
  // The size test comes first because front and back need a non-empty view, and it keeps size - 2
  // from wrapping around.
  if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return false;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  int depth = 0;
  bool inString = false, escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Inside a string, commas and brackets are plain text. The escaped flag skips the character
    // after a backslash, so the inner quote of "a\"b" does not end the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      // Only commas outside strings and nested containers split. For [1,[2,3],"a,b"] the elements
      // are 1, [2,3] and "a,b".
      out.push_back(trimJSON(body.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (inString || depth != 0) return false;
  const std::string_view last = trimJSON(body.substr(start));
  // The last element has no comma after it and is added here. An empty remainder counts only if a
  // comma came before: [] gives no elements, while [1,] gives 1 and an empty one, which kindOf
  // classes as jsonOther.
  if (!last.empty() || !out.empty()) out.push_back(last);
  return true;
}

// The raw part is a view, so the text it points into must outlive the member. The nodes built from
// it hold their own strings.
struct member {
  std::string key;
  std::string_view raw;
};

// The members of an object or the elements of an array; false for any
// other value.
bool membersOf(std::string_view text, std::vector<member>& out, bool& array) {
  text = trimJSON(text);
  if (text.empty()) return false;
  if (text.front() == '{') {
    // The nesting below the shown levels only has to be well formed.
    auto scanned = jsonutil::ScanObject(text, 1024);
    if (!scanned) return false;
    array = false;
    for (auto& m : *scanned) out.push_back({std::move(m.key), m.raw});
    return true;
  }
  // A failed split may already have added elements; collecting them in a local vector keeps them
  // out of the caller's list.
  std::vector<std::string_view> elems;
  if (!splitArray(text, elems)) return false;
  array = true;
  for (size_t i = 0; i < elems.size(); ++i) out.push_back({std::to_string(i), elems[i]});
  return true;
}

// Judges by the first character alone and does not validate the rest. null, empty text and
// anything unrecognised become jsonOther.
int kindOf(std::string_view raw) {
  raw = trimJSON(raw);
  if (raw.empty()) return jsonOther;
  const char c = raw.front();
  if (c == '"') return jsonString;
  if (c == '-' || (c >= '0' && c <= '9')) return jsonNumber;
  if (c == 't' || c == 'f') return jsonBool;
  if (c == '{') return jsonObject;
  if (c == '[') return jsonArray;
  return jsonOther;
}

ui::Color valueColor(const Kit& kit, int kind) {
  switch (kind) {
    case jsonString:
      return kit.Color("status-lime-text");
    case jsonNumber:
      return kit.Color("status-blue-text");
    case jsonBool:
      return kit.Color("status-orange-text");
    default:
      return kit.Color("text-tertiary");
  }
}

void mono(ui::Ui& ui, std::string_view key, std::string s, float size, int weight, ui::Color color,
          const ui::Style& box = {}) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.family = "monospace";
  ts.single_line = true;
  ui.Key(std::string(key));
  ui.Text(std::move(s), ts, box);
}

// Array elements show as [3] with no colon, object members as a quoted key and a colon. Neither
// part shrinks, so a long value cannot squeeze the key.
void nodeKey(ui::Ui& ui, const Kit& kit, const jsonDetailNode& n) {
  ui::Style fixed;
  fixed.shrink = 0;
  if (n.inArray) {
    mono(ui, "idx", "[" + n.key + "]", 12, 400, kit.Color("text-tertiary"), fixed);
    return;
  }
  mono(ui, "k", textutil::Quote(n.key), 12, 600, kit.Color("status-purple-text"), fixed);
  mono(ui, "colon", ":", 12, 400, kit.Color("text-tertiary"), fixed);
}

// Shows childCount, the full number of direct members, not the number of nodes kept. An object
// with 300 members reads {300} even where the budget cut its list.
void countBadge(ui::Ui& ui, const Kit& kit, std::string_view key, const jsonDetailNode& n, ui::Color ink) {
  ui::Style b;
  b.padding = ui::Edges::XY(5, 1);
  b.radius = ui::Corners::All(4);
  b.background = kit.Color("background-tertiary-default");
  b.shrink = 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, b);
  const std::string n_ = std::to_string(n.childCount);
  mono(ui, "cnt", n.kind == jsonObject ? "{" + n_ + "}" : "[" + n_ + "]", 11, 400, ink);
  ui.Close();
}

// Opens its column without setting a key, so the caller sets one just before the call. The nodes
// are taken by mutable reference because a click on a header changes n.open in the stored tree.
void renderNodes(ui::Ui& ui, const Kit& kit, std::vector<jsonDetailNode>& nodes, ui::Color divider) {
  ui::Style col;
  col.gap = 2;
  ui.Open(ui::Kind::Box, col);
  for (size_t i = 0; i < nodes.size(); ++i) {
    jsonDetailNode& n = nodes[i];
    ui.Key(std::to_string(i));
    if (n.kind == jsonMore) {
      ui::Style pad;
      pad.padding = {2, 6, 2, 20};
      mono(ui, std::to_string(i), "…", 12, 400, kit.Color("text-tertiary"), pad);
      continue;
    }
    const bool container = n.kind == jsonObject || n.kind == jsonArray;
    // Only a container with child nodes can be opened. A cut one qualifies too, since its list
    // then holds at least the jsonMore marker; an empty one, or one whose text could not be split,
    // is drawn further down as a plain row with a zero badge.
    if (container && !n.children.empty()) {
      ui::Style c;
      c.gap = 1;
      ui.Open(ui::Kind::Box, c);
      ui::Style hd = rowStyle(5);
      hd.padding = ui::Edges::XY(6, 4);
      hd.radius = ui::Corners::All(6);
      hd.width_fraction = 1;
      ui.Key("hd");
      ui::ButtonState b = ui::ButtonBase(ui, hd, "button", false);
      // Label and expanded state go on the current element, so they have to be set while the
      // button is current, before any child box is opened.
      ui.Current().label = n.label;
      ui.Current().expanded = n.open;
      if (b.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
      ui.Key("chev");
      kit.Icon(ui, n.open ? "chevronDown" : "chevronRight", 11, kit.Color("text-tertiary"));
      ui::Style key;
      key.axis = ui::Axis::Row;
      key.align_items = ui::Align::Center;
      ui.Key("key");
      ui.Open(ui::Kind::Box, key);
      nodeKey(ui, kit, n);
      ui.Close();
      countBadge(ui, kit, "badge", n, kit.Color("text-secondary"));
      ui.Close();
      // Flipped after the header is closed and before the body is decided, so the nested list
      // follows a click within the same frame.
      if (b.activated) n.open = !n.open;
      if (n.open) {
        ui::Style nested;
        nested.margin = {1, 0, 3, 10};
        nested.padding.left = 10;
        // The inset shadow, shifted by one unit in x, serves as the guide line beside the nested
        // nodes.
        nested.shadows.push_back(ui::Shadow{.x = 1, .y = 0, .blur = 0, .spread = 0, .color = divider, .inset = true});
        ui.Key("nested");
        ui.Open(ui::Kind::Box, nested);
        ui.Key("fields");
        renderNodes(ui, kit, n.children, divider);
        ui.Close();
      }
      ui.Close();
      continue;
    }
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.padding = {3, 6, 3, 20};
    row.gap = container ? 6 : 5;
    // Badges are centred on the key, while a value is aligned to the start so that the key stays
    // at its top if the text takes several lines.
    row.align_items = container ? ui::Align::Center : ui::Align::Start;
    ui.Open(ui::Kind::Box, row);
    ui::Style key;
    key.axis = ui::Axis::Row;
    key.align_items = ui::Align::Center;
    ui.Key("key");
    ui.Open(ui::Kind::Box, key);
    nodeKey(ui, kit, n);
    ui.Close();
    if (container) {
      countBadge(ui, kit, "empty", n, kit.Color("text-tertiary"));
    } else {
      ui::TextStyle ts;
      ts.size = 12;
      ts.family = "monospace";
      ts.color = valueColor(kit, n.kind);
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Key("val");
      ui.Text(n.value, ts, grow);
    }
    ui.Close();
  }
  ui.Close();
}

// The card's tree, built once for the entry it shows.
struct jsonDetailState {
  // The entry the nodes were built for; a different id discards the whole state, including which
  // nodes were open and rawOpen.
  std::string id;
  std::vector<jsonDetailNode> nodes;
  bool rawOpen = false;
};

}  // namespace

// Depth counts from 0 for the outermost members. The budget is spent depth first: a member is
// charged, then its descendants, then its next sibling. With budget 3, [[1,2],3] yields the inner
// array and its two numbers, and the outer 3 is replaced by the marker.
std::vector<jsonDetailNode> jsonDetailNodes(std::string_view text, int depth, int& budget) {
  std::vector<jsonDetailNode> out;
  std::vector<member> members;
  bool array = false;
  if (!membersOf(text, members, array)) return out;
  for (const member& m : members) {
    // Checked before the charge, so the budget never drops below zero. At the depth limit no
    // member is added, and a non-empty container ends up with the marker as its only child.
    if (budget <= 0 || depth >= kJSONTreeDepth) break;
    --budget;
    jsonDetailNode n;
    n.key = m.key;
    n.inArray = array;
    n.kind = kindOf(m.raw);
    const std::string quoted = textutil::Quote(m.key);
    if (n.kind == jsonObject || n.kind == jsonArray) {
      std::vector<member> inner;
      bool innerArray = false;
      // Counted from a separate split, because the recursive call below may stop early and its
      // result would not tell the true size.
      if (membersOf(m.raw, inner, innerArray)) n.childCount = static_cast<int64_t>(inner.size());
      n.label = quoted + ": " + (n.kind == jsonObject ? "{…}" : "[…]");
      n.children = jsonDetailNodes(m.raw, depth + 1, budget);
    } else {
      n.value = cutText(trimJSON(m.raw), kJSONValueCut, kJSONValueCut);
      n.label = quoted + ": " + n.value;
    }
    out.push_back(std::move(n));
  }
  // Compared before the marker is added, so out holds just the member nodes here. The marker
  // itself is not charged to the budget.
  if (out.size() < members.size()) {
    jsonDetailNode more;
    more.kind = jsonMore;
    more.label = "…";
    out.push_back(std::move(more));
  }
  return out;
}

std::string prettyJSONText(std::string_view text) {
  const std::string_view t = trimJSON(text);
  // With exceptions turned off, a parse failure comes back as a discarded value, and the input is
  // then returned untrimmed. nlohmann::json stores object members sorted by key, so {"b":1,"a":2}
  // is written with a first.
  const auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return std::string(text);
  return j.dump(2);
}

void renderJSONPreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const copyToClipboard& copy,
                       const entry& e, const previewPalette& p) {
  ui::Style card = previewCardStyle(p.cardBg, p.border);
  ui.Key("json-preview");
  ui.Open(ui::Kind::Box, card);
  auto& st = ui.State<jsonDetailState>("json-detail");
  // Building on a change of id, not every frame, is what lets the open flags survive between
  // frames. The tree is tied to the id alone and is not compared with e.text again.
  if (st.id != e.id) {
    st = jsonDetailState{};
    st.id = e.id;
    // A fresh budget for each tree; the recursion shares it by reference, so it bounds the whole
    // tree and not each level.
    int budget = kJSONTreeBudget;
    st.nodes = jsonDetailNodes(e.text, 0, budget);
  }

  ui::Style header = rowStyle(8);
  header.padding = {10, 12, 10, 14};
  header.shadows.push_back(ui::Shadow{.x = 0, .y = -1, .blur = 0, .spread = 0, .color = p.border, .inset = true});
  ui.Key("header");
  ui.Open(ui::Kind::Box, header);
  cardIconTile(ui, kit, "purple", "code");
  desktopkit::TextOptions o;
  o.Strong = true;
  o.SingleLine = true;
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("summary");
  // An entry without a jsonPreview gets an empty title, which still grows and keeps the copy
  // button in place.
  kit.Text(ui, e.jsonPreview ? jsonPreviewTitle(v, e.jsonPreview->kind, e.jsonPreview->count) : "", o, grow);
  desktopkit::ButtonProps bp;
  bp.Variant = desktopkit::ButtonQuiet;
  bp.Size = desktopkit::SizeSmall;
  bp.Icon = "copy";
  bp.Disabled = !p.interactive;
  ui.Key("copy-pretty");
  // The click is only remembered here and acted on once the card is fully closed.
  const bool copyClicked = desktopkit::Button(kit, ui, v.tr("格式化复制"), bp).activated;
  ui.Close();

  ui::Style scroll;
  scroll.max_height = 340;
  ui.Key("tree-scroll");
  // Leaves its element open like a box: of the two Close calls after renderNodes, the first ends
  // the padding box and the second this scroll area.
  desktopkit::Scroll(kit, ui, scroll);
  ui::Style pad;
  pad.padding = ui::Edges::XY(12, 10);
  ui.Key("tree-pad");
  ui.Open(ui::Kind::Box, pad);
  ui.Key("fields");
  renderNodes(ui, kit, st.nodes, p.border);
  ui.Close();
  ui.Close();

  ui::Style footer;
  footer.padding = ui::Edges::XY(14, 9);
  footer.background = p.sectionBg;
  footer.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 0, .spread = 0, .color = p.border, .inset = true});
  ui.Key("raw-footer");
  ui.Open(ui::Kind::Box, footer);
  ui.Key("original");
  // The open flag lives in the card's state, so the raw text stays unfolded across frames and
  // folds again when another entry is shown.
  desktopkit::Disclosure(kit, ui, v.tr("JSON 原文"), &st.rawOpen, [&] {
    ui.Key("raw-box");
    ui.Open(ui::Kind::Box, outlinedStyle(p.insetBg, p.border, 8, ui::Edges::XY(12, 10)));
    ui::TextStyle ts;
    ts.size = 13;
    ts.family = "monospace";
    ts.color = kit.Color("text-primary");
    ui.Key("text");
    ui.Text(e.text, ts);
    ui.Close();
  });
  ui.Close();
  ui.Close();
  // The text is parsed and formatted only on a click, which keeps that work out of ordinary
  // frames.
  if (copyClicked) copy(prettyJSONText(e.text), v.tr("已复制格式化 JSON"));
}

}  // namespace kivo::desktopui
