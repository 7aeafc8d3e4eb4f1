/*
 * Copies a plug-in executable into a fresh temporary directory while hashing it, and builds the
 * environment list for its process. StageExecutable feeds each chunk it reads to both the hash and
 * the copy, so the digest covers the bytes written, not a second read of the source. Once the
 * directory exists, each failure return removes it first; on success the caller owns it and passes
 * the result to RemoveStaged.
 */
#include "internal/pluginproc/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

extern char** environ;

namespace kivo::pluginproc {
namespace {

Error Fixed(const char* text) { return Error::New(text); }

// Lower-cases as it checks, so a digest configured in either case gives the same text for the
// final comparison.
bool HexDigest(const std::string& s, std::string& lower) {
  if (s.size() != 64) return false;
  lower.clear();
  for (char c : s) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
    lower += l;
  }
  return true;
}

// Keeps the last dot and what follows: "a/tool.tar.gz" gives ".gz", "a/tool" gives an empty
// string.
std::string Extension(const std::string& path) {
  std::string base = std::filesystem::path(path).filename().string();
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

}  // namespace

void RemoveStaged(const Staged& s) {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing; the result is dropped, so
  // cleanup is best effort.
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
}

Result<Staged> StageExecutable(const ProcSpec& spec) {
  std::string want;
  if (!HexDigest(spec.sha256, want)) return Fail(Fixed("pluginproc: SHA256 must be 64 hex digits"));
  int src = ::open(spec.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return Fail(Fixed("pluginproc: cannot open the plugin executable"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{src};

  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-plugin-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real directory name only after this
  // call.
  if (!::mkdtemp(templ.data())) return Fail(Fixed("pluginproc: cannot stage the plugin executable"));
  Staged s{templ, templ + "/kivo-plugin-" + spec.expected.id + Extension(spec.path)};
  int dst = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (dst < 0) {
    RemoveStaged(s);
    return Fail(Fixed("pluginproc: cannot stage the plugin executable"));
  }
  cryptoutil::Sha256Stream h;
  std::vector<uint8_t> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // A write may take only part of the chunk: with 65536 bytes read and 40000 written, the next
    // pass writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  // Closed by hand, unlike src, because close can report a late write error; Linux also refuses to
  // execute a file still open for writing.
  if (::close(dst) != 0) ok = false;
  if (!ok) {
    RemoveStaged(s);
    return Fail(Fixed("pluginproc: cannot read the plugin executable"));
  }
  auto got = h.Finish();
  if (!cryptoutil::ConstantTimeEqual(encoding::HexEncode(got), want)) {
    RemoveStaged(s);
    return Fail(Fixed("pluginproc: executable digest mismatch"));
  }
  return s;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> BuildEnv(const std::vector<std::string>& parent, const ProcSpec& spec) {
  static const char* kAllowed[] = {"TMPDIR",      "NO_PROXY",    "no_proxy",     "ALL_PROXY",
                                   "all_proxy",   "HTTP_PROXY",  "http_proxy",   "HTTPS_PROXY",
                                   "https_proxy", "SSL_CERT_DIR", "SSL_CERT_FILE"};
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [name, value] : env)
      if (name == k) {
        value = v;
        return;
      }
    env.emplace_back(k, v);
  };
  for (const auto& e : parent) {
    auto eq = e.find('=');
    // Drops entries with no '=', no name or no value, so an inherited "HTTP_PROXY=" is not passed
    // on.
    if (eq == std::string::npos || eq == 0 || eq + 1 == e.size()) continue;
    std::string name = e.substr(0, eq);
    for (const char* a : kAllowed)
      if (name == a) set(name, e.substr(eq + 1));
  }
  for (const auto& e : spec.env) {
    auto eq = e.find('=');
    // Empty values are kept here, so a configured "HTTP_PROXY=" blanks an inherited one.
    if (eq == std::string::npos || eq == 0) continue;
    set(e.substr(0, eq), e.substr(eq + 1));
  }
  set("KIVO_PLUGIN_PROTOCOL", "1");
  // Set after the configured entries, so it replaces a configured KIVO_PLUGIN_DIR.
  if (!spec.dir.empty()) set("KIVO_PLUGIN_DIR", spec.dir);
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace kivo::pluginproc
