#include "app/desktop/internal/ui/frame_reuse.h"

#include <string_view>

#include "app/desktop/internal/ui/paint_hash.h"

namespace kivo::ui {

void FrameReuse::FindKeeper(const std::vector<Element>& tree) {
  keeper = -1;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree[i].keep_backdrop && !tree[i].hidden) {
      keeper = static_cast<int>(i);
      break;
    }
  }
  if (keeper < 0) layout_inputs.reset();
}

bool FrameReuse::Reuse(std::vector<Element>& now, const std::vector<Element>& previous, float width, float height,
                       double scale) {
  // What the layout reads: every field an element shows but its draw
  // hooks' key (a hook paints inside the box it was given), its place in
  // the tree and the window's size. A glide or a scroll container moves
  // boxes from state the tree does not show, so a tree with one is laid
  // out every frame.
  uint64_t h = HashPod(HashPod(HashPod(Mix(0, now.size()), width), height), scale);
  bool reusable = previous.size() == now.size();
  for (const Element& e : now) {
    if (e.kind == Kind::Scroll || e.scroll_thumb || e.style.layout_motion.ms > 0) reusable = false;
    PaintHash ph{Mix(Mix(Mix(h, static_cast<uint64_t>(e.parent + 1)), e.children.size()), e.hidden ? 1 : 2)};
    auto fields = [&ph](std::string_view name, const auto& v) {
      if (name != "paint_key") ph(name, v);
    };
    e.PaintFields(fields);
    e.style.LayoutFields(ph);
    h = ph.h;
  }
  const bool same = reusable && layout_inputs && h == *layout_inputs;
  layout_inputs = h;
  if (!same) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    Element& e = now[i];
    const Element& was = previous[i];
    e.rect = was.rect;
    e.content_height = was.content_height;
    e.scroll_y = was.scroll_y;
    e.scroll_drawn = was.scroll_drawn;
    e.text_block = was.text_block;
  }
  return true;
}

}  // namespace kivo::ui
