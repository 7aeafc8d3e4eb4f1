#include "app/desktop/internal/desktopui/history/history_view.h"

namespace kivo::desktopui {

std::string historyView::tagLabel(const std::string& id) const {
  if (id == "favorite") return "已收藏";
  for (const auto& t : tags) {
    if (t.id == id) return tagLabel(t);
  }
  return id;
}

std::string historyView::tagLabel(const historyTag& t) const {
  if (t.id == "favorite") return "已收藏";
  if (t.builtin) return tr(t.name);
  return t.name.empty() ? t.id : t.name;
}

}  // namespace kivo::desktopui
