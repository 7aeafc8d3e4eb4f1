// What kivo send sends: positional text, standard input, file and
// directory paths, or a PNG file, classified into one clipboard snapshot.
// Every check runs before anything reaches the service, so a refused
// command line leaves nothing behind.
//
// Standard input is read through poll so Ctrl+C ends a read from a
// terminal at once. Inputs past their cap are refused, never cut.
//
// Thread-safety: functions run on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "internal/clip/snapshot.h"

namespace kivo::cli {

struct SendContent {
  clip::Snapshot snapshot;
  bool directory = false;  // some file entry is a directory
  std::string auto_file;   // the argument that automatic detection took as a file
};

struct InspectedFile {
  clip::File file;
};

// At most cap + 1 bytes of `fd` (one more than allowed tells "too long").
Result<std::string> ReadAllCapped(const runtime::Context& ctx, int fd, int64_t cap);
bool LooksLikePath(std::string_view s);
Result<std::string> ReadStdinText(const runtime::Context& ctx, int fd);
Result<std::vector<std::string>> ReadFilePaths(const runtime::Context& ctx, int fd);
Result<InspectedFile> InspectSendFile(const std::string& path);
Result<SendContent> BuildFilesSnapshot(const std::vector<std::string>& paths);
Result<SendContent> ClassifySendSnapshot(const runtime::Context& ctx, const std::vector<std::string>& args, bool file,
                                         bool text, const std::string& png, int stdin_fd, bool stdin_terminal);
// Nanoseconds; "15" is 15 s, "" is 0; errors are usage errors.
Result<int64_t> ParseConnectTimeout(std::string_view text);

}  // namespace kivo::cli
