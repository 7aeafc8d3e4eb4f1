// The collections page's grid (kit-gallery --page collections --grid).
#include "app/desktop/cmd/kit-gallery/gallery_collections.h"

namespace kivo::kitgallery {

// Least form until the grouped grid lands: nothing is drawn.
void CollectionsGridSection(CollectionsCtx&) {}

}  // namespace kivo::kitgallery
