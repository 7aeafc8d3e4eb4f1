// The records the grouped grid, its card frame and card bodies share with
// the list rows and the Quick Panel: one card of history (GridItem) with
// its tags and video facts, the colours of a content kind as cards show
// it, and the play triangle of video cards.
//
// Thread-safety: built and read on the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct GridTag {
  std::string Label;
  std::string Color;  // a palette name or a custom colour, as TagTint reads it
};

struct GridVideoPreview {
  std::string Container, Duration, Resolution, SpecLine, RatioLabel;
  bool Portrait = false;
  // The video is known to have no sound: the card's chips say so.
  bool Muted = false;
  std::string MutedLabel;  // "No audio" when empty
};

// A picture a card shows: a cairo surface, released by its deleter.
using CardImage = std::shared_ptr<void>;

struct GridItem {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  ContentKind Kind = KindText;
  std::string KindLabel;
  std::string Text;
  std::optional<ui::Color> ColorSwatch;
  std::string Time;
  std::string Meta;
  CardImage SourceIcon;
  std::string SourceAppName;
  CardImage SourceAppIcon;
  bool Pinned = false;
  std::vector<GridTag> Tags;
  std::vector<std::string> Highlight;
  // Draws the image preview into the card's image area; makes it an image card.
  std::function<void(ui::Ui&, const ui::Rect&)> Media;
  std::string VerificationCode;
  std::shared_ptr<const GridVideoPreview> VideoPreview;
  std::string LinkSite, LinkTitle, LinkDescription;
  CardImage LinkFavicon, LinkImage;
  std::function<void(ui::Painter&, const ui::Rect&)> LinkImageDrawOver;
  bool ImageLoading = false;
  std::function<void(ui::Ui&)> Badges;
  std::function<void()> OnCopy, OnPin;
  std::string CopyLabel;  // "Copy" when empty
  std::string PinLabel;   // "Pin" when empty
};

// Background and text colour of a content kind on cards and list tiles.
std::pair<ui::Color, ui::Color> gridKindTint(const Kit& kit, int kind);

// An s x s box, hidden from assistive technology, with the play triangle
// filled in colour c.
void drawPlayGlyph(ui::Ui& ui, float s, ui::Color c);

}  // namespace kivo::desktopkit
