// The build's update-verifying key, alone in its file: a test program
// links its own definition in place of this one (and so never this
// object), and nothing else of the package comes with it.
#include "app/desktop/internal/appupdates/appupdates.h"

namespace kivo::appupdates {

std::string BuildPublicKey() { return KIVO_UPDATE_PUBLIC_KEY; }

}  // namespace kivo::appupdates
