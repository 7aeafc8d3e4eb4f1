// Running a helper program (the user service manager's command-line tool)
// under a context and collecting its standard output.
//
// Thread-safety: thread-safe; each call owns its child process.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::serviceautostart {

struct CommandOutput {
  std::string stdout_text;
  std::optional<Error> error;  // "<program base name>: <failure>"
};

// Runs `program` (looked up on PATH) with `args`; the context's end kills
// it. Standard input is empty and standard error is discarded. The output
// collected so far comes back with a failure too.
CommandOutput Command(const runtime::Context& ctx, const std::string& program, const std::vector<std::string>& args);

// Joins the non-empty errors: their texts on separate lines, the first one
// as the cause. Nothing when all are empty.
std::optional<Error> JoinErrors(std::initializer_list<std::optional<Error>> errs);

}  // namespace kivo::serviceautostart
