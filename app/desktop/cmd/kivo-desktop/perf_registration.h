// A role process's registration for the service's performance sampling:
// registered at once and every 30 s, unregistered (naming this process, so
// a successor's registration stays) when the returned function is called.
//
// Thread-safety: the returned function is called once, from any thread.
#pragma once

#include <functional>
#include <string>

#include "internal/runtime/context.h"

namespace kivo::api {
class Client;
}

namespace kivo::desktop {

// `client` outlives the returned function's call.
std::function<void()> StartPerfRegistration(const runtime::Context& ctx, api::Client& client, const std::string& role);

}  // namespace kivo::desktop
