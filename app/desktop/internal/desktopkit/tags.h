// Indicators and tags: the progress bar, the colours of a tag colour name
// (TagTint for a tinted pill, SwatchColor for a dot), the colours and
// badge of a content kind, the tag pill and the expandable section. Every
// place that shows a tag colour goes through TagTint or SwatchColor, so a
// name looks the same everywhere; a custom colour is hex text a user
// typed, and bad text draws gray rather than failing.
//
// Thread-safety: the window's UI thread; the colour rules are pure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

// A tag colour as records keep it: "blue", "lime" ("green"), "orange",
// "purple", "gray" (also ""), or a custom "#..." colour; anything else
// draws gray.
using TagColor = std::string;

enum ContentKind : int { KindText = 0, KindCode = 1, KindImage = 2, KindFile = 3, KindFolder = 4 };

// Background and text colour.
std::pair<ui::Color, ui::Color> TagTint(const Kit& kit, std::string_view color);
ui::Color SwatchColor(const Kit& kit, std::string_view color);
std::pair<ui::Color, ui::Color> kindColors(const Kit& kit, int kind);
// The kind's icon name ("text", "code", "image", "file", "folder").
std::string_view kindIcon(int kind);

// Percentage clamped to 0..100; null: indeterminate (a segment that sweeps
// the track, asking for frames while shown).
ui::Interaction ProgressBar(const Kit& kit, ui::Ui& ui, std::string_view label, const double* percent);

// Form 1: the 22 px pill with icon and label; any other: the 40 x 32 tile
// (an image kind shows `image`, a cairo surface, when given).
ui::Interaction KindBadge(const Kit& kit, ui::Ui& ui, int kind, std::string_view label, int form,
                          std::shared_ptr<void> image = nullptr);

struct TagOptions {
  std::string Color;
  std::string Suffix;
  bool Dashed = false;
  std::string RemoveLabel;  // non-empty: a remove button
  std::string ClickLabel;   // non-empty: the texts are a button
};
struct TagResult {
  ui::Interaction Element;
  bool RemoveClicked = false;
  bool BodyClicked = false;
};
TagResult Tag(const Kit& kit, ui::Ui& ui, std::string_view label, const TagOptions& o);

// A header that flips *open, and the body below it while open. Stops the
// program when open is null.
ui::Interaction Disclosure(const Kit& kit, ui::Ui& ui, std::string_view label, bool* open,
                           const std::function<void()>& body);

}  // namespace kivo::desktopkit
