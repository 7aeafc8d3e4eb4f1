// The title and body of the notification for a device that waits for
// approval. `info` says how it came: "code" (it typed this device's
// pairing code), the name of the device that introduced it, or nothing;
// a ticket join has a text of its own. The five texts carry their own
// small catalogue (English, Japanese, Brazilian Portuguese, Russian,
// German: the desktop's languages, its catalogue's texts); any other
// language shows the Chinese source texts.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivo::pairnotice {

// (title, body), each "%s" of the body replaced by the names.
std::pair<std::string, std::string> Text(std::string_view language, std::string_view name, std::string_view info);
// The same for a device that joined with a pairing ticket this device
// exported. The service's event cannot say so (its info would read as an
// introducer's name); the pending list can.
std::pair<std::string, std::string> TicketText(std::string_view language, std::string_view name);

}  // namespace kivo::pairnotice
