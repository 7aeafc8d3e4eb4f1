// Feeds arbitrary names to a ConfinedRoot whose tree holds links pointing
// inside and outside, and checks that whatever opens lies beneath the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fsutil/confined_root.h"

namespace {

using kivo::fsutil::ConfinedRoot;

struct Fixture {
  std::string base;
  std::string root_real;
  std::optional<ConfinedRoot> root;
};

Fixture& Get() {
  // Built once, on the first input, and never deleted, so the exit handler below can still reach
  // it through Get().
  static Fixture* f = [] {
    auto* fx = new Fixture;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-confined-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fx->base = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Get().base, ec);
    });
    namespace fs = std::filesystem;
    fs::create_directories(tmpl + "/root/a/b");
    fs::create_directories(tmpl + "/outside/d");
    std::FILE* out = std::fopen((tmpl + "/outside/secret").c_str(), "w");
    std::fclose(out);
    std::FILE* in = std::fopen((tmpl + "/root/a/b/f").c_str(), "w");
    std::fclose(in);
    // Relative to root/a, so "../../outside" lands beside root. With the absolute links below, an
    // input such as "a/up/secret" or "a/b/slash/etc" would leave the tree if a link were followed.
    fs::create_directory_symlink("../../outside", tmpl + "/root/a/up");
    fs::create_directory_symlink(tmpl + "/outside/d", tmpl + "/root/abs");
    fs::create_symlink("a/b/f", tmpl + "/root/l");
    fs::create_directory_symlink("/", tmpl + "/root/a/b/slash");
    // /proc/self/fd reports paths with links resolved, so the prefix must be canonical too, or a
    // temporary directory reached through a link would look like an escape.
    fx->root_real = fs::canonical(tmpl + "/root").string();
    auto r = ConfinedRoot::Open(tmpl + "/root");
    if (!r) std::abort();
    fx->root.emplace(std::move(*r));
    return fx;
  }();
  return *f;
}

void CheckBeneath(const Fixture& fx, int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) std::abort();
  std::string_view where(buf, static_cast<size_t>(n));
  // The added "/" keeps a sibling such as "root2" from passing as a path beneath "root".
  if (where != fx.root_real && where.rfind(fx.root_real + "/", 0) != 0) {
    std::fprintf(stderr, "escaped to %.*s\n", static_cast<int>(where.size()), where.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  Fixture& fx = Get();
  std::string_view rel(reinterpret_cast<const char*>(data), size);
  // The descriptor stays open through the check, which reads its /proc entry. Results of the two
  // calls after it are dropped; they only have to survive the input.
  if (auto fd = fx.root->OpenRead(rel)) CheckBeneath(fx, fd->get());
  (void)fx.root->Exists(rel);
  (void)fx.root->List(rel);
  return 0;
}
