// ExtractTarGzip on arbitrary bytes, with and without the single-root
// rule: it never crashes, and whatever it leaves in the destination is
// only regular files and directories (never a link) inside it. The input
// is taken as gzip data, and also gzip-compressed first so that the tar
// reader sees arbitrary archives.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/service/internal/luascripts/sources.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plugin_archive_fuzz: %s\n", what);
  std::abort();
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Check(const std::string& dest) {
  std::error_code ec;
  if (!std::filesystem::exists(dest, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(dest, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (std::filesystem::is_symlink(st)) Die("a link was created");
    if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st)) Die("a special file was created");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    std::string t = (std::filesystem::temp_directory_path() / "plugin-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) Die("mkdtemp");
    return t;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string packed = Gzip(bytes);
  auto bg = kivo::runtime::Context::Background();
  int n = 0;
  for (std::string_view gz : {bytes, std::string_view(packed)}) {
    for (bool single_root : {false, true}) {
      const std::string dest = base + "/out" + std::to_string(n++);
      (void)kivo::luascripts::ExtractTarGzip(bg, gz, dest, single_root);
      Check(dest);
      std::error_code ec;
      std::filesystem::remove_all(dest, ec);
    }
  }
  return 0;
}
