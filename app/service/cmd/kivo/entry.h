// The entry of kivo: version, global flags, classification, help, the
// initialisation gate, the choice of service client, dispatch, the report
// of the outcome as a message and exit code, and the release of the
// command's service session.
//
// Exit codes: 0 done, 1 failed, 2 usage, 3 partial migration, 4 committed
// locally but incomplete, 5 done but the temporary service's clean-up
// failed, 6 profile not initialised.
//
// Thread-safety: Run resets the process-wide run state first; one Run at a
// time.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::cli {

int Run(const std::vector<std::string>& args);

struct GlobalFlags {
  std::vector<std::string> rest;
  std::string profile;
  bool profile_given = false;
  bool json = false;
};
Result<GlobalFlags> ExtractGlobalFlags(const std::vector<std::string>& args);

// Prints the error (text or JSON on standard error) and returns its code.
int Report(const std::vector<std::string>& process_args, const Error& err);

}  // namespace kivo::cli
