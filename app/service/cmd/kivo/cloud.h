// Test seam of the cloud commands: runs between reading config.toml and
// writing the relay switch back, so a test can change the file under the
// command as another program would. Empty by default.
#pragma once

#include <functional>

namespace kivo::cli {

void SetBeforeRelayWriteForTesting(std::function<void()> fn);

}  // namespace kivo::cli
