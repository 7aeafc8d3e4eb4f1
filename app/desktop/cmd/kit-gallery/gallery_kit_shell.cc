// The kit page's shell section: the split view, sidebar and activity rail.
// This least form draws nothing; the shell's widgets fill it.
#include "app/desktop/cmd/kit-gallery/gallery_kit.h"

namespace kivo::kitgallery {

struct KitShellState {};

void KitShellSection(KitSectionCtx&) {}

}  // namespace kivo::kitgallery
