// The collections page's device widgets: the action dock (3 and 5
// devices), the transfer centre and a delivery card, beside the list.
#include "app/desktop/cmd/kit-gallery/gallery_collections.h"
#include "app/desktop/cmd/kit-gallery/gallery_devices.h"

namespace kivo::kitgallery {

void CollectionsDevicesSection(CollectionsCtx& c) {
  ui::Style side;
  side.width = 460;
  side.shrink = 0;
  side.padding = ui::Edges::All(12);
  side.min_height = 0;
  c.ui.Key("collections-devices");
  c.ui.Open(ui::Kind::Box, side);
  DeviceWidgets(c.ui, c.kit, c.s.devices, c.s.still,
                [&c](const char* text) -> const std::string& { return c.tr(text); });
  c.ui.Close();
}

}  // namespace kivo::kitgallery
