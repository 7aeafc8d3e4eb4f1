// The collections page's device widgets: the action dock (3 and 5
// devices), the transfer centre and a delivery card.
#include "app/desktop/cmd/kit-gallery/gallery_collections.h"

namespace kivo::kitgallery {

// Least form until the device widgets land: nothing is drawn.
void CollectionsDevicesSection(CollectionsCtx&) {}

}  // namespace kivo::kitgallery
