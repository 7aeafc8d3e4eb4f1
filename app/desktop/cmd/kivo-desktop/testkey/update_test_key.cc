// The verifying key of kivo-desktop-testkey, the test build that trusts a
// key made for the process tests (whose secret only those tests hold). It
// replaces the build setting's key at link time; the program that users
// get never links this file.
#include "app/desktop/internal/appupdates/appupdates.h"

namespace kivo::appupdates {

std::string BuildPublicKey() { return KIVO_TEST_UPDATE_KEY; }

}  // namespace kivo::appupdates
