// The gallery's device widgets (gallery_kit_devices.cc), drawn by the kit
// page and by the collections page: the action dock with three and with
// five devices, the transfer centre and a delivery card.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::kitgallery {

// What the widgets keep between frames; made on the first frame.
struct KitDevicesState;

// `still`: nothing animates (the ring rests at its success tone). `tr`
// gives the catalogue's string of a text.
void DeviceWidgets(ui::Ui& ui, const desktopkit::Kit& kit, std::shared_ptr<KitDevicesState>& state, bool still,
                   const std::function<const std::string&(const char*)>& tr);

}  // namespace kivo::kitgallery
