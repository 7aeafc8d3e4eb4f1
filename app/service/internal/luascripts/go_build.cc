/*
 * Provides the executable of a plug-in, either by unpacking a release asset or by building it from
 * source, and fills in the record that describes it. PrepareGo walks the manifest's artifacts and
 * lets the first one that fits this machine decide; only when there is none, or its asset is not
 * found, can control reach BuildFromSource. That path runs the toolchain step by step through
 * RunGo under the environment from BuildEnvironment. Both paths write the same target file and end
 * in Finish, which checks the ELF header before it records a digest, so a successful return means
 * both were done.
 */
#include "app/service/internal/luascripts/go_build.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/service/internal/luascripts/luascripts.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::luascripts {
namespace {

constexpr size_t kAssetLimit = kArchiveLimit;
// This is 128 MiB. It bounds both the file taken from an asset and the digest pass in Finish, so a
// built executable meets the same limit.
constexpr size_t kExecutableLimit = 134217728;

Error E(const char* text) { return Error::New(text); }

// The value the ELF header's machine field must hold for this host. NativeExecutable compares it
// with an unsigned 16-bit number, so -1 can match no file.
int ElfMachine() {
  const std::string_view arch = HostGOARCH();
  if (arch == "amd64") return 62;
  if (arch == "arm64") return 183;
  if (arch == "386") return 3;
  if (arch == "arm") return 40;
  return -1;  // accepts nothing
}

// "go" on the service's search path.
std::string FindGo() {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  size_t start = 0;
  // The bound is <= so that the last entry is handled too. With "/a:/b" (size 5) start goes 0, 3,
  // 6 and the loop ends; an empty path gives one round with an empty entry, which is skipped.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    std::string dir(p.substr(start, end - start));
    if (!dir.empty()) {
      const std::string cand = dir + "/go";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return {};
}

// Runs go with `args` in `dir` under `env`; its standard output, or an
// error when it could not run or failed. Killed when the context ends.
Result<std::string> RunGo(const runtime::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  const std::string go = FindGo();
  if (go.empty()) return Fail(E("go not found"));
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
  // descriptor 1 does not carry the flag and survives.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(fsutil::ErrnoError("pipe", errno));
  // The pointers borrow from go, args and env, which outlive the call to execve. Both arrays are
  // completed before the fork, so the child only makes system calls and does not allocate.
  std::vector<char*> argv{const_cast<char*>(go.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Fail(fsutil::ErrnoError("fork", errno));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);  // the build's own output is not kept or shown
    // Status 127 reaches the parent as a non-zero exit, so a failed chdir or execve is reported
    // like a failed go command.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(go.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  bool killed = false;
  while (true) {
    pollfd pfd{out[0], POLLIN, 0};
    // The 100 ms timeout is what lets the loop notice a cancelled context while the child prints
    // nothing.
    int r = ::poll(&pfd, 1, 100);
    if (ctx.Done() && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond about 4 MiB is dropped but still read, because a child facing a full pipe
    // would block and never exit.
    if (text.size() < (4 << 20)) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The context is asked first: a child killed on cancellation also has a bad status, and the
  // caller should see the cancellation.
  if (auto e = ctx.Err()) return Fail(*e);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(E("go command failed"));
  return text;
}

// finishExecutable: the format check, then the digest.
Status Finish(const std::string& exe, InstalledPlugin& pin) {
  if (!NativeExecutable(exe)) return Fail(E("plugin executable has an unsupported format or architecture"));
  const auto slash = exe.rfind('/');
  auto root = fsutil::ConfinedRoot::Open(exe.substr(0, slash));
  if (!root) return Fail(E("plugin executable exceeds the size limit"));
  auto digest = DigestFile(*root, exe.substr(slash + 1), kExecutableLimit);
  if (!digest) return Fail(E("plugin executable exceeds the size limit"));
  pin.digest = std::move(*digest);
  return Ok();
}

// lstat does not follow a symbolic link, so a link is refused even when its target is a regular
// file.
bool RegularFile(const std::string& path, size_t limit) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
}

// The checks run from cheap to costly: go.mod and go.sum must be readable before any go command
// starts, and the module path and replacements are settled before the build. Reordering them
// changes which error a user gets.
Status BuildFromSource(const runtime::Context& ctx, const std::string& stage, const std::string& src,
                       const std::string& exe, const Manifest& m, InstalledPlugin& pin) {
  const Error mismatch = E("plugin go.mod does not match its manifest");
  auto root = fsutil::ConfinedRoot::Open(src);
  if (!root) return Fail(mismatch);
  if (!ReadFile(*root, "go.mod", 1 << 20)) return Fail(mismatch);
  auto sum = ReadFile(*root, "go.sum", 4 << 20);
  if (!sum) return Fail(E("plugin build requires go.sum"));
  const std::string home = stage + "/build-home";
  if (auto st = fsutil::EnsurePrivateDir(home); !st) return Fail(st.error());
  const char* path = std::getenv("PATH");
  const auto env = BuildEnvironment(path ? path : "", home);
  // Once the context has ended, its error replaces that of the step it interrupted.
  auto fail = [&](const Error& e) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(e);
  };
  auto mod = RunGo(ctx, src, {"mod", "edit", "-json"}, env);
  if (!mod) return fail(mismatch);
  auto doc = jsonutil::ParseStrict(*mod);
  if (!doc || !doc->is_object() || !doc->contains("Module") || !(*doc)["Module"].is_object() ||
      (*doc)["Module"].value("Path", "") != m.module) {
    return fail(mismatch);
  }
  // A replacement by a local directory has no version: "replace example.com/lib => ../lib" is
  // refused, while "=> example.com/new v1.2.0" passes.
  if (auto it = doc->find("Replace"); it != doc->end() && it->is_array()) {
    for (const auto& r : *it) {
      if (!r.is_object() || !r.contains("New") || !r["New"].is_object() || r["New"].value("Version", "").empty()) {
        return fail(E("plugin build does not allow workspace module replacements"));
      }
    }
  }
  auto version = RunGo(ctx, src, {"version"}, env);
  if (!version) return fail(E("plugin build requires a local Go toolchain"));
  // With -mod=readonly the go command fails rather than updating go.mod, so the file checked above
  // stays the one that is built.
  if (!RunGo(ctx, src, {"build", "-mod=readonly", "-o", exe, m.package}, env)) {
    return fail(E("plugin source build failed"));
  }
  pin.source = "source";
  pin.toolchain = std::string(textutil::TrimSpace(*version));
  pin.module_sum = Digest(*sum);
  return Finish(exe, pin);
}

bool EqualFoldHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && textutil::EqualFoldAscii(a, b);
}

}  // namespace

// RunGo passes this list to execve as the whole environment, so a variable the build comes to need
// must be added here.
std::vector<std::string> BuildEnvironment(const std::string& path, const std::string& home) {
  return {"PATH=" + path,    "HOME=" + home,         "GOWORK=off",
          "GOFLAGS=",        "GOTOOLCHAIN=local",    "GOENV=off"};
}

bool NativeExecutable(const std::string& path) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  unsigned char h[64] = {};
  ssize_t n = ::read(fd.get(), h, sizeof h);
  // 52 bytes is a full 32-bit ELF header; the 64-bit one needs 64, checked below. The literal is
  // split because the E would otherwise be read as part of the hex escape.
  if (n < 52 || std::memcmp(h, "\x7f" "ELF", 4) != 0) return false;
  const bool is64 = h[4] == 2;
  const bool le = h[5] == 1;
  if ((h[4] != 1 && !is64) || (h[5] != 1 && h[5] != 2) || (is64 && n < 64)) return false;
  auto u16 = [&](int off) { return le ? h[off] | (h[off + 1] << 8) : (h[off] << 8) | h[off + 1]; };
  uint64_t entry = 0;
  const int width = is64 ? 8 : 4;
  // Collects the entry address from offset 24, lowest byte first. For a big-endian 32-bit file the
  // bytes are taken in the order 27, 26, 25, 24.
  for (int i = 0; i < width; ++i) {
    const int byte = le ? 24 + i : 24 + width - 1 - i;
    entry |= static_cast<uint64_t>(h[byte]) << (8 * i);
  }
  const int type = u16(16);
  return u16(18) == ElfMachine() && entry != 0 && (type == 2 || type == 3);
}

Status PrepareGo(const runtime::Context& ctx, const GitHubRepo& repo, const std::string& stage,
                 const std::string& source_dir, const std::string& bundle, const Manifest& m, InstalledPlugin& pin,
                 bool build) {
  const std::string bin = bundle + "/bin";
  if (auto st = fsutil::EnsurePrivateDir(bin); !st) return Fail(st.error());
  const std::string exe = bin + "/plugin";
  pin.goos = std::string(HostGOOS());
  pin.goarch = std::string(HostGOARCH());
  // An artifact with extra system or library needs is passed over, not refused. After the first
  // fit no later artifact is tried.
  for (const auto& a : m.artifacts) {
    if (a.goos != pin.goos || a.goarch != pin.goarch || !a.minimum_os.empty() || !a.runtime_libraries.empty()) {
      continue;
    }
    // The asset goes to a file of the staging directory, hashed as it
    // arrives; its digest is checked before anything of it is unpacked.
    const std::string unpacked = stage + "/asset";
    auto st = FetchFile(ctx, repo, ReleaseAssetURL(repo, a.release, a.asset), kAssetLimit,
                        stage + "/asset.tar.gz", [&](const runtime::Context& c, const Downloaded& body) -> Status {
                          // Runs before the unpacking, and the digest may be written in either
                          // letter case.
                          if (body.size > kAssetLimit || !EqualFoldHex(body.sha256, a.sha256)) {
                            return Fail(E("GitHub plugin asset digest or size mismatch"));
                          }
                          // A mirror attempt cut short leaves a partial tree.
                          std::error_code ec;
                          std::filesystem::remove_all(unpacked, ec);
                          return ExtractTarGzipFile(c, body.path, unpacked, false);
                        });
    if (!st) {
      // Only a missing asset leads on to a build. A digest mismatch or other failure is returned
      // even when building is allowed.
      if (st.error().Is(kGitHubNotFound)) break;  // no such asset: perhaps a build
      return Fail(st.error());
    }
    const std::string inside = unpacked + "/" + a.executable;
    if (!RegularFile(inside, kExecutableLimit)) return Fail(E("plugin executable is missing from the asset"));
    if (auto c = CopyPluginFile(inside, exe, 0700); !c) return Fail(c.error());
    pin.source = "prebuilt";
    pin.release = a.release;
    pin.asset = a.asset;
    return Finish(exe, pin);
  }
  if (!build) return Fail(E("no matching GitHub release asset; use --build to build the plugin"));
  return BuildFromSource(ctx, stage, source_dir, exe, m, pin);
}

}  // namespace kivo::luascripts
