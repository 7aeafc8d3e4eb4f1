// A text put into the history through the service, as the process tests
// seed it. Include it before Xlib's headers (their Status macro).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktop::processtest {

// Puts `text` into the history as a local copy; false when the service
// refused it.
inline bool SubmitText(api::Client& client, const std::string& request_id, const std::string& text) {
  api::SubmitInput in;
  in.request_id = request_id;
  in.local_only = true;
  in.snapshot = api::PlainTextSnapshot(text);
  return client.Submit(runtime::Context::Background(), in).has_value();
}

}  // namespace kivo::desktop::processtest
