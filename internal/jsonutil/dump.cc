#include "internal/jsonutil/jsonutil.h"

#include <nlohmann/json.hpp>

namespace kivo::jsonutil {

// Strings built in code may hold invalid UTF-8, on which nlohmann's strict
// dump throws; such bytes are written as U+FFFD instead, so serialising
// never fails. Values from ParseStrict are valid UTF-8 and come out as read.
std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kivo::jsonutil
