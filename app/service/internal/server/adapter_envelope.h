// The envelope of one adapter protocol call, read without building the
// call's argument in memory.
//
// DecodeAdapterEnvelope checks the whole body as strict JSON (one value,
// valid UTF-8, no repeated key at any level, nesting within 64) that is an
// object of at most "session" and "method" (strings or null) and "value"
// (any JSON), and returns the two strings and the raw text of "value" as a
// view into `body` (empty when absent). The check (ScanObject) copies no
// value, not even one string token: only the keys of the open objects and
// the two strings.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::server {

struct AdapterEnvelope {
  std::string session, method;
  std::string_view raw_value;  // into the decoded body
};

Result<AdapterEnvelope> DecodeAdapterEnvelope(std::string_view body);

}  // namespace kivo::server
