#include "app/desktop/internal/ui/resampled.h"

#include <cairo.h>

#include <tuple>
#include <vector>

#include "internal/base/mutex.h"

namespace kivo::ui {
namespace {

// Copies of an image at the sizes it was drawn at, smaller than its
// pixels: drawing a large image small through Cairo's default filter
// resamples all of it on every paint (a pixel-art avatar at 8 pixels a
// dot, a QR code made for printing). The copies hang on the image itself,
// so they go when it goes; images are shared between windows, whose
// threads differ, hence the lock.
struct ResampledSet {
  std::vector<std::tuple<int, int, cairo_surface_t*>> sizes;  // oldest first
  ~ResampledSet() {
    for (auto& [w, h, s] : sizes) cairo_surface_destroy(s);
  }
};
const cairo_user_data_key_t kResampledKey{};
base::Mutex resampled_mu;
// Sizes kept for one image: the same picture at two or three places
// (a roster row, a detail, a dialog) does not resample it by turns.
constexpr size_t kResampledSizes = 4;

cairo_surface_t* FindResampled(cairo_surface_t* image, int w, int h) REQUIRES(resampled_mu) {
  auto* set = static_cast<ResampledSet*>(cairo_surface_get_user_data(image, &kResampledKey));
  if (set == nullptr) return nullptr;
  for (auto& [cw, ch, s] : set->sizes) {
    if (cw == w && ch == h) return s;
  }
  return nullptr;
}

}  // namespace

cairo_surface_t* ResampledCopy(cairo_surface_t* image, int w, int h) {
  {
    base::MutexLock l(resampled_mu);
    if (cairo_surface_t* s = FindResampled(image, w, h)) return cairo_surface_reference(s);
  }
  const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, static_cast<double>(w) / iw, static_cast<double>(h) / ih);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  base::MutexLock l(resampled_mu);
  // Another window may have made the same copy meanwhile.
  if (cairo_surface_t* made = FindResampled(image, w, h)) {
    cairo_surface_destroy(s);
    return cairo_surface_reference(made);
  }
  auto* set = static_cast<ResampledSet*>(cairo_surface_get_user_data(image, &kResampledKey));
  if (set == nullptr) {
    set = new ResampledSet;
    if (cairo_surface_set_user_data(image, &kResampledKey, set,
                                    [](void* p) { delete static_cast<ResampledSet*>(p); }) != CAIRO_STATUS_SUCCESS) {
      delete set;
      return s;  // drawn this once, not kept
    }
  }
  if (set->sizes.size() >= kResampledSizes) {
    cairo_surface_destroy(std::get<2>(set->sizes.front()));
    set->sizes.erase(set->sizes.begin());
  }
  set->sizes.emplace_back(w, h, s);
  return cairo_surface_reference(s);
}

size_t ResampledCopies(cairo_surface_t* image) {
  base::MutexLock l(resampled_mu);
  auto* set = static_cast<ResampledSet*>(cairo_surface_get_user_data(image, &kResampledKey));
  return set ? set->sizes.size() : 0;
}

}  // namespace kivo::ui
