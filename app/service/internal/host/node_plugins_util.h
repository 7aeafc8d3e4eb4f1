// Helpers shared by the node's plug-in management files.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/localapi/errors.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::host::plugins {

// A local API refusal: message, reason (may be empty), HTTP status (0: the
// route's own).
inline Error Refuse(std::string message, std::string reason, int64_t status) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

// An engine call's failure as the client sees it: a refusal stays, an
// engine error keeps its code (mapped to a status by the server), anything
// else is an internal error.
Error EngineFailure(const Error& e);

// The instance's `implementation`, else the id itself.
std::string Implementation(const localconfig::Config& c, const std::string& id);
// The instance's `config` table as JSON (null when absent).
nlohmann::json InstanceConfig(const localconfig::Config& c, const std::string& id);
// The instance's on_error, else plugins.on_error, else "continue".
std::string OnError(const localconfig::Config& c, const std::string& id);
bool Configured(const localconfig::Config& c, const std::string& id);

// A failed install step as the client sees it: a refusal stays; a
// cancellation is 499 "cancelled", a deadline 504 "timeout" (also when only
// the context ended); an engine error keeps its code; anything else is
// "install_failed" (400) with its text.
Error InstallAPIError(const runtime::Context& ctx, const Error& err);

// Why a plug-in is unavailable, for people: the error's text, then the text
// of each error it wraps that the words so far do not already hold (the
// step that failed hides there, beneath fixed texts).
std::string UnavailableReason(const Error& e);

// The most plug-in installations prepared at once. Each holds a download
// of up to 128 MiB on disk and one request thread; past this a caller is
// told to come back rather than piling up on the network.
inline constexpr int kMaxConcurrentInstalls = 4;

}  // namespace kivo::host::plugins
