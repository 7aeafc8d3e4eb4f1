// The collections page as the program's main starts it: a page state made
// once and drawn every frame (gallery_collections.h holds the rest).
#pragma once

#include <memory>
#include <string>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::kitgallery {

struct CollectionsPageState;

// The page with its 500 items in groups of 50.
std::shared_ptr<CollectionsPageState> NewCollectionsPage(bool dark, const std::string& language, bool still,
                                                         bool grid);
void CollectionsPageView(ui::Ui& ui, CollectionsPageState& s);
// Turns n items spread evenly over the page into image items, each to get
// a 128 x 128 picture of its own (the thumbnails a window holds), in place
// of the page's few shared small ones.
void UseOwnThumbs(CollectionsPageState& s, int n);

}  // namespace kivo::kitgallery
