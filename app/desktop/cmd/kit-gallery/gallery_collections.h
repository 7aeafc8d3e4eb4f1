// The gallery's collections page (kit-gallery --page collections): 500
// history-like items "item-0", "item-1"... in groups of 50, with
// thumbnails that arrive late, tags and source applications, shown as the
// grouped list (or, with --grid, as the grouped grid), beside the device
// widgets. Each part is one section function of CollectionsCtx; the grid
// and the device widgets live in their own files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/list_grouped.h"
#include "app/desktop/cmd/kit-gallery/gallery_collections_page.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::kitgallery {

struct KitDevicesState;

struct CollectionsPageState {
  bool dark = false;
  std::string language = "zh-CN";
  bool still = false;
  bool grid = false;  // the grouped grid instead of the list
  desktopkit::ListState list;
  std::vector<desktopkit::ItemListItem> items;
  std::vector<int> group_of;  // per item, its group number
  // Thumbnails arrive this long after the first frame.
  double thumbs_after_ms = 600;
  double started_ms = -1;
  // Above 0: that many image items spread over the page, each with a
  // picture of its own of kThumbEdge square (as a window holds decoded
  // thumbnails), instead of a few shared small ones.
  int own_thumbs = 0;
  int deletions = 0, activations = 0, menu_picks = 0;
  std::shared_ptr<KitDevicesState> devices;  // the device widgets' state
};

// n items in groups of `group` (the page uses 500 and 50).
void FillCollectionItems(CollectionsPageState& s, int n, int group);
// Drops the items with these ids (keeping the order and groups of the rest)
// and their selection.
void RemoveCollectionItems(CollectionsPageState& s, const std::vector<std::string>& ids);
// The picture of image item i: its own kThumbEdge square with
// s.own_thumbs, else one of a few small shared ones (`w` x 64).
inline constexpr int kThumbEdge = 128;
desktopkit::CardImage CollectionThumb(const CollectionsPageState& s, int i, int w);
// The groups of the items as they are now (deleted items leave them).
std::vector<desktopkit::ListGroup> CollectionGroups(const CollectionsPageState& s);

struct CollectionsCtx {
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  CollectionsPageState& s;
  const std::string& tr(const char* text) const;
};

// The grouped list of the items, and what its edges ask for (deletion,
// activation, menu picks).
void CollectionsListSection(CollectionsCtx& c);
// The grouped grid of the same items (gallery_collections_grid.cc).
void CollectionsGridSection(CollectionsCtx& c);
// The action dock, the transfer centre and a delivery card
// (gallery_collections_devices.cc).
void CollectionsDevicesSection(CollectionsCtx& c);

// Timings for gallery_bench, drawn headlessly at 1280x800 as a window
// would: full frames of the page's list with `items` items (milliseconds
// each), and wheel steps of 48 pixels through the 500-item list with the
// pixels each step repainted (average into *painted_px).
std::vector<double> CollectionsListFrames(int items, int frames);
std::vector<double> CollectionsScrollSteps(int steps, double* painted_px);
// highlightRuns on a 90-character title with 3 terms: microseconds per
// call, in batches of 1000 calls.
std::vector<double> CollectionsHighlightRunsUs(int batches);

}  // namespace kivo::kitgallery
