// Arbitrary bytes through the JSON card's tree builder and its pretty
// form: no crash, and the tree keeps its bounds (member nodes, levels, the
// length of a value) whatever the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop/internal/desktopui/history/history_json_card.h"

namespace {

using kivo::desktopui::jsonDetailNode;

int walk(const std::vector<jsonDetailNode>& nodes, int depth) {
  if (depth >= kivo::desktopui::kJSONTreeDepth && !nodes.empty() &&
      !(nodes.size() == 1 && nodes[0].kind == kivo::desktopui::jsonMore))
    std::abort();
  int members = 0;
  for (const jsonDetailNode& n : nodes) {
    if (n.kind == kivo::desktopui::jsonMore) continue;
    ++members;
    // The cut keeps 160 code points and "…": at most 4 bytes each, plus 3.
    if (n.value.size() > kivo::desktopui::kJSONValueCut * 4 + 3) std::abort();
    members += walk(n.children, depth + 1);
  }
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int budget = kivo::desktopui::kJSONTreeBudget;
  const auto nodes = kivo::desktopui::jsonDetailNodes(in, 0, budget);
  if (budget < 0) std::abort();
  if (walk(nodes, 0) != kivo::desktopui::kJSONTreeBudget - budget) std::abort();
  (void)kivo::desktopui::prettyJSONText(in);
  return 0;
}
