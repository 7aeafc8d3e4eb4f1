#include "app/desktop/internal/ui/reduced_copy.h"

#include <cairo.h>

#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::ui {

namespace {
const cairo_user_data_key_t kReducedKey{};
}  // namespace

bool SetReducedCopy(Bitmap& picture, const std::shared_ptr<Bitmap>& smaller) {
  if (!smaller || (smaller->width() >= picture.width() && smaller->height() >= picture.height())) return false;
  std::shared_ptr<void> big = picture.surface();
  // The copy's surface handle holds its bitmap, whose pixels the surface
  // draws; Cairo drops it with the user data when the picture's surface
  // goes (or is released).
  auto* held = new std::shared_ptr<void>(smaller->surface());
  if (!big || !*held ||
      cairo_surface_set_user_data(static_cast<cairo_surface_t*>(big.get()), &kReducedKey, held, [](void* p) {
        delete static_cast<std::shared_ptr<void>*>(p);
      }) != CAIRO_STATUS_SUCCESS) {
    delete held;
    return false;
  }
  return true;
}

cairo_surface_t* ReducedCopyOf(cairo_surface_t* image) {
  if (image == nullptr) return nullptr;
  auto* held = static_cast<std::shared_ptr<void>*>(cairo_surface_get_user_data(image, &kReducedKey));
  return held ? static_cast<cairo_surface_t*>(held->get()) : nullptr;
}

}  // namespace kivo::ui
