// The SFTP request-path cleaner on arbitrary bytes: the result is a clean
// root-relative path ("." or components without empty, "." or, for an
// absolute request, ".." ones, never a leading "/"), and cleaning it again
// changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nettrell/remote/sftp_rooted.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& in) {
  std::fprintf(stderr, "sftp_path_fuzz: %s for \"%s\"\n", what, in.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = kivo::nettrell::SFTPRootedPath(in);
  if (out.empty()) Die("empty result", in);
  if (out == ".") return 0;
  if (out.front() == '/') Die("leading slash", in);
  size_t start = 0;
  bool climbing = true;  // ".." may only lead
  while (start <= out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    std::string_view c(out.data() + start, end - start);
    if (c.empty() || c == ".") Die("empty or dot component", in);
    if (c == "..") {
      if (!climbing) Die("inner ..", in);
      if (!in.empty() && in.front() == '/') Die(".. from an absolute path", in);
    } else {
      climbing = false;
    }
    start = end + 1;
  }
  if (kivo::nettrell::SFTPRootedPath(out) != out) Die("not idempotent", in);
  if (!out.starts_with("..") && kivo::nettrell::SFTPRootedPath("/" + out) != out) Die("rooted form differs", in);
  return 0;
}
