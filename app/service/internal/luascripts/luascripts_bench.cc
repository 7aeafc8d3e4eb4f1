// The installer's figures, each beside its floor in the same run:
//  - Scan of a profile with 64 installed Lua plug-ins (manifests parsed,
//    record read, every version verified against it), beside the floor of
//    reading the same files with plain reads;
//  - installing a plug-in whose repository archive is 1 MiB, from a
//    loopback mirror through activation (ref lookup, download, unpack,
//    manifest, Lua validation, staging, commit under the lock, select),
//    beside the floor of fetching the same archive from the same server.
// Prints one JSON object per line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <curl/curl.h>

#include "app/service/internal/luascripts/install.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/benchstat/stats.h"

using namespace kivo;
using namespace kivo::luascripts;

namespace {

// Reads in 64 KiB pieces until read returns 0 or fails. A failed open leaves fd at -1, so the
// first read fails too and the result is an empty string.
std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Both measurements use one profile on disk. The list of files is built in the same loop as the
// plug-ins, so the floor reads what was installed for the scan: 64 manifests, 64 scripts and the
// lock, 129 files.
void ScanBench() {
  fsutil::testing::TestDir home;
  const std::string lua = home / "plugins/lua";
  const std::string installed = home / "plugins/installed";
  std::filesystem::create_directories(lua);
  InstallRecord record;
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "acme.p" + std::to_string(i);
    // The remainder keeps the letter within a to f, so the commit stays lowercase hex: i = 7 gives
    // forty times 'b'.
    const std::string commit = testing::Commit('a' + i % 6);
    record[id] = testing::InstallLua(installed, id, commit);
    files.push_back(installed + "/" + id + "/" + commit + "/spec.toml");
    files.push_back(installed + "/" + id + "/" + commit + "/main.lua");
  }
  (void)WriteLock(installed, record);
  files.push_back(installed + "/installed.lock");
  size_t found = 0;
  // The count leaves the lambda through found, so the check after the timing can tell a full scan
  // from one that dropped plug-ins.
  auto scan = benchstat::Measure(200, [&] { found = Scan(lua).scripts.size(); });
  if (found != 64) std::fprintf(stderr, "scan found %zu plug-ins\n", found);
  size_t bytes = 0;
  // The byte count starts again from zero in each run, and adding up the sizes uses what was read.
  auto floor = benchstat::Measure(200, [&] {
    bytes = 0;
    for (const auto& f : files) bytes += ReadAll(f).size();
  });
  benchstat::PrintLatency("scan_64_installed", 64, scan);
  benchstat::PrintLatency("scan_64_installed_floor_plain_reads", static_cast<int64_t>(files.size()), floor);
}

// A libcurl write callback. It drops the data and adds its length to the size_t behind user;
// returning anything other than size * n would make libcurl abort the transfer.
size_t Sink(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

void InstallBench() {
  // The fixed seed gives the same blob in every run of the program. Random bytes hardly compress,
  // so the gzip archive stays about as large as the 1 MiB put into it.
  std::mt19937_64 rng(7);
  std::string blob(1 << 20, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  std::map<std::string, std::string> archives;
  // Builds the archive for one commit under a single top directory. The version follows the commit
  // letter, 'a' giving "1.a", and goes into both the manifest and the script, because install-time
  // validation compares the two.
  const auto publish = [&](char commit) {
    auto keys = testing::LuaKeys("acme.clip");
    const std::string version = "1." + std::string(1, commit);
    keys["version"] = "\"" + version + "\"";
    const std::string root = "clip-" + testing::Commit(commit) + "/";
    archives[testing::Commit(commit)] = testing::TarBuilder()
                                            .Dir(root)
                                            .File(root + "spec.toml", testing::Toml(keys))
                                            .File(root + "main.lua", testing::LuaScript("acme.clip", version))
                                            .File(root + "assets/blob.bin", blob)
                                            .Gz();
  };
  // The main thread changes this between installs, and the handler reads it on the server's thread
  // to answer the HEAD lookup.
  std::string head;
  testing::HttpServer mirror([&](const std::string& path) -> testing::HttpServer::Reply {
    if (path == "/api.github.com/repos/acme/clip/commits/HEAD") return {200, "{\"sha\":\"" + head + "\"}"};
    // The mirror's paths carry the public host as their first segment, and what follows the prefix
    // is the commit used as the key in archives.
    const std::string prefix = "/codeload.github.com/acme/clip/tar.gz/";
    if (path.starts_with(prefix)) {
      if (auto it = archives.find(path.substr(prefix.size())); it != archives.end()) return {200, it->second};
    }
    return {404, ""};
  });
  // The port is picked when the server starts, so the variable can be set only after mirror
  // exists, and it must be set before the first install.
  setenv("KIVO_PLUGIN_MIRROR_URL", mirror.Origin().c_str(), 1);
  fsutil::testing::TestDir home;
  const std::string lua = home / "plugins/lua";
  auto bg = runtime::Context::Background();
  // Activation goes straight to select, so no plug-in host start is part of the figure.
  auto activate = [](const SelectFn& select, const Script&) { return select(); };
  const char commits[] = "0123456789abcdef";
  // Converting to std::string stops at the terminating NUL, which leaves sixteen commits. All are
  // published before the first request, so the handler finds the map unchanged while it serves.
  for (char c : std::string(commits)) publish(c);
  // This first install is not timed. It puts a version in place, so that the first timed run
  // already has something to replace.
  head = testing::Commit('0');
  (void)InstallWithActivation(bg, lua, activate, "https://github.com/acme/clip", "", "", "", {});
  int next = 1;
  bool failed = false;
  // Each run replaces the installed version with another commit, so every
  // step runs, activation included.
  auto install = benchstat::Measure(15, [&] {
    // The index wraps after 'f': next = 16 gives index 0, which the following line skips by taking
    // index 1. Consecutive runs therefore never ask for the same commit.
    head = testing::Commit(commits[next++ % 16]);
    if (head == testing::Commit('0')) head = testing::Commit(commits[next++ % 16]);
    auto id = InstallWithActivation(bg, lua, activate, "https://github.com/acme/clip", "", "", "", {.replace = true});
    if (!id) {
      // One failed run withholds the install figure below, since its short time would distort the
      // result.
      failed = true;
      std::fprintf(stderr, "install failed: %s\n", id.error().Text().c_str());
    }
    (void)Prune(lua, {});
  });
  size_t got = 0;
  const std::string url = mirror.Origin() + "/codeload.github.com/acme/clip/tar.gz/" + testing::Commit('1');
  // A new handle per run starts without an open connection, so connecting is part of each fetch.
  auto floor = benchstat::Measure(15, [&] {
    got = 0;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
  if (!failed) benchstat::PrintLatency("install_1mib_lua_archive_through_activation", 1, install);
  benchstat::PrintLatency("install_floor_fetch_same_archive", static_cast<int64_t>(got), floor);
  // The mirror stops when this function returns, so the variable must not keep pointing at its
  // port.
  unsetenv("KIVO_PLUGIN_MIRROR_URL");
}

}  // namespace

int main() {
  ScanBench();
  InstallBench();
  return 0;
}
