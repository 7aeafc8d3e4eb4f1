// "cloud-session.json" in the profile directory: the one file in which the
// three programs share the cloud session. Written atomically (temporary
// file flushed, renamed over, directory flushed), mode 0600 in a 0700
// directory, normalised by effective state on the way in and out.
//
// Callers that share the file across processes hold the session lock
// (manager.h) around these; the functions themselves take no lock.
//
// Thread-safety: pure functions of the file system.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/cloudauth/session.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::cloudauth {

inline constexpr std::string_view kSessionFileName = "cloud-session.json";

struct Loaded {
  Session session;
  bool exists = false;
};

// No directory, no file, a file without a usable cloud URL or effective
// state: no session and no error. Read and decoding errors are returned.
Result<Loaded> LoadSession(const std::string& profile_dir);
Status SaveSession(const std::string& profile_dir, const Session& s, fsutil::Fs& fs = fsutil::DefaultFs());
// A missing file is no error.
Status DeleteSession(const std::string& profile_dir);

}  // namespace kivo::cloudauth
