// The title and body of the notification for a device that waits for
// approval. `info` says how it came: "code" (it typed this device's
// pairing code), the name of the device that introduced it, or nothing.
// The four texts carry their own small catalogue (English, Japanese,
// Brazilian Portuguese, Russian); any other language shows the Chinese
// source texts.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivo::pairnotice {

// (title, body), each "%s" of the body replaced by the names.
std::pair<std::string, std::string> Text(std::string_view language, std::string_view name, std::string_view info);

}  // namespace kivo::pairnotice
