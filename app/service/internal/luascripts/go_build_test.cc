/*
 * Tests the installation of Go plug-ins from end to end against a loopback HTTP server, along with
 * the two exported helpers. GoRepo publishes a repository archive and an asset, Install runs the
 * real installer on it, and the tests then read the lock file, the installed tree or the error
 * text. Withholding the asset turns an install to the source build, which is run without go, with
 * the real toolchain, or with a shell script in its place. The environment variables and the URL
 * rewrite used here belong to the whole process, so each test must restore them and only one
 * GoRepo may live at a time.
 */
#include "app/service/internal/luascripts/go_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/service/internal/luascripts/install.h"
#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "plugin/gosdk/gosdk_testutil_test.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using testing::HttpServer;
using testing::TarBuilder;

// A real executable of the host, which the tests use unchanged as a valid plug-in or patch to
// spoil one header field.
std::string Elf() { return ReadFile("/bin/true"); }

// A "go" plug-in repository on a loopback mirror with one release asset.
class GoRepo {
 public:
  // The handler reads the members when a request arrives, so Publish and serve_asset can be set
  // after the server is up. mirror_ is declared last and hence destroyed first, while the strings
  // the handler reads still exist.
  GoRepo() : mirror_([this](const std::string& path) { return Answer(path); }) {
    setenv("KIVO_PLUGIN_MIRROR_URL", mirror_.Origin().c_str(), 1);
    SetDirectRewriteForTest([this](const std::string& url) { return mirror_.Origin() + "/direct/" + url.substr(8); });
  }
  ~GoRepo() {
    unsetenv("KIVO_PLUGIN_MIRROR_URL");
    SetDirectRewriteForTest(nullptr);
  }
  // The asset's archive, the digest the manifest pins (empty: the real
  // one), artifact keys added, and files beside spec.toml.
  void Publish(const std::string& asset, std::string pinned = "", const std::string& artifact_extra = "",
               const std::map<std::string, std::string>& files = {}) {
    asset_ = asset;
    if (pinned.empty()) pinned = Digest(asset);
    auto keys = testing::GoKeys("acme.go", "[\"action\"]");
    keys["module"] = "\"example.com/acme/go\"";  // the module the archive's go.mod names
    // artifact_extra comes last because TOML assigns keys to the table opened before them; here
    // that is the [[artifacts]] entry.
    const std::string spec = testing::Toml(keys) + "[[artifacts]]\ngoos = \"linux\"\ngoarch = \"" +
                             std::string(HostGOARCH()) +
                             "\"\nrelease = \"v1.0\"\nasset = \"go.tar.gz\"\nexecutable = \"bin/acme-go\"\nsha256 = \"" +
                             pinned + "\"\n" + artifact_extra;
    TarBuilder tar;
    tar.Dir("go-x/").File("go-x/spec.toml", spec);
    for (const auto& [name, data] : files) tar.File("go-x/" + name, data);
    archive_ = tar.Gz();
  }
  bool serve_asset = true;

 private:
  // Serves the installer's requests in their order: the commit that HEAD names, the archive of
  // that commit, then the release asset. With serve_asset off the last one falls through to 404,
  // which PrepareGo takes as leave to build.
  HttpServer::Reply Answer(const std::string& path) {
    if (path == "/api.github.com/repos/acme/go/commits/HEAD") return {200, "{\"sha\":\"" + testing::Commit('9') + "\"}"};
    if (path == "/codeload.github.com/acme/go/tar.gz/" + testing::Commit('9')) return {200, archive_};
    if (serve_asset && path == "/github.com/acme/go/releases/download/v1.0/go.tar.gz") return {200, asset_};
    return {404, ""};
  }
  std::string archive_, asset_;
  HttpServer mirror_;
};

Result<std::string> Install(const std::string& lua, bool build = false) {
  return InstallWithActivation(runtime::Context::Background(), lua, nullptr, "https://github.com/acme/go", "", "", "",
                               {.build = build});
}

// Follows a good asset through to the lock entry, the installed file and the scan. All three must
// agree on the digest of the executable itself, not of the archive it came in.
TEST(GoPlugins, PrebuiltAssetIsCheckedAndRecorded) {
  GoRepo repo;
  repo.Publish(TarBuilder().Dir("bin/").File("bin/acme-go", Elf()).Gz());
  TestDir home;
  const std::string lua = home / "plugins/lua";
  auto id = Install(lua);
  ASSERT_TRUE(id) << id.error().Text();
  const auto pin = ReadLock(home / "plugins/installed").value().at("acme.go");
  EXPECT_EQ(pin.source, "prebuilt");
  EXPECT_EQ(pin.goos, "linux");
  EXPECT_EQ(pin.goarch, HostGOARCH());
  EXPECT_EQ(pin.release, "v1.0");
  EXPECT_EQ(pin.asset, "go.tar.gz");
  EXPECT_EQ(pin.digest, Digest(Elf()));
  const std::string exe = home / ("plugins/installed/acme.go/" + testing::Commit('9') + "/bin/plugin");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mode comes from the copy into the bundle, which sets 0700 whatever the archive says.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto scan = Scan(lua);
  ASSERT_TRUE(scan.scripts.contains("acme.go"));
  EXPECT_EQ(scan.scripts.at("acme.go").binary_sha256, Digest(Elf()));
}

// Each case spoils one thing about an otherwise good asset and names the check expected to stop
// it. The last two make the artifact unsuitable, so it is skipped and the error is that of having
// no asset.
TEST(GoPlugins, AssetRefusals) {
  const std::string good = TarBuilder().File("bin/acme-go", Elf()).Gz();
  std::string arm = Elf();
  // Bytes 18 and 19 hold the machine field. An arm64 host gets 62 (amd64) and others get 183
  // (arm64), so the result is foreign wherever the test runs.
  arm[18] = static_cast<char>(HostGOARCH() == "arm64" ? 62 : 183);
  arm[19] = 0;
  struct Case {
    std::string name, asset, pinned, extra;
    // True only in the digest case, to show that a mismatch ends the install and does not fall
    // back to a source build.
    bool build;
    std::string want;
  } cases[] = {
      {"digest", good, std::string(64, 'a'), "", true, "GitHub plugin asset digest or size mismatch"},
      {"link", TarBuilder().File("bin/real", Elf()).Link("bin/acme-go", "real").Gz(), "", "", false,
       "unsafe plugin archive link"},
      {"missing", TarBuilder().File("bin/other", Elf()).Gz(), "", "", false, "plugin executable is missing from the asset"},
      {"script", TarBuilder().File("bin/acme-go", "#!/bin/sh\n").Gz(), "", "", false,
       "plugin executable has an unsupported format or architecture"},
      {"other arch", TarBuilder().File("bin/acme-go", arm).Gz(), "", "", false,
       "plugin executable has an unsupported format or architecture"},
      {"minimum os", good, "", "minimum_os = \"14\"\n", false,
       "no matching GitHub release asset; use --build to build the plugin"},
      {"libraries", good, "", "runtime_libraries = [\"libfoo.so\"]\n", false,
       "no matching GitHub release asset; use --build to build the plugin"},
  };
  for (const auto& c : cases) {
    GoRepo repo;
    repo.Publish(c.asset, c.pinned, c.extra);
    TestDir home;
    auto r = Install(home / "plugins/lua", c.build);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // A refused install must not leave a record behind.
    EXPECT_FALSE(std::filesystem::exists(home / "plugins/installed/installed.lock")) << c.name;
  }
}

// No asset (404 everywhere): the build is tried when allowed, and it fails
// in order of its checks.
TEST(GoPlugins, SourceBuildChecks) {
  TestDir bin;  // a search path without go
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Each case supplies one file more than the one before and so gets one check further. The last
  // passes both file checks and fails at the first go command, since there is no go to find; that
  // failure too is reported as a go.mod mismatch.
  struct Case {
    std::map<std::string, std::string> files;
    bool build;
    std::string want;
  } cases[] = {
      {{}, false, "no matching GitHub release asset; use --build to build the plugin"},
      {{}, true, "plugin go.mod does not match its manifest"},
      {{{"go.mod", "module example.com/acme/go\n"}}, true, "plugin build requires go.sum"},
      {{{"go.mod", "module example.com/acme/go\n"}, {"go.sum", ""}}, true, "plugin go.mod does not match its manifest"},
  };
  for (const auto& c : cases) {
    GoRepo repo;
    repo.serve_asset = false;
    // The manifest still pins a fitting artifact, so the installer asks for it and meets the 404
    // rather than finding nothing to fetch.
    repo.Publish(TarBuilder().File("x", "1").Gz(), "", "", c.files);
    TestDir home;
    setenv("PATH", bin.path().c_str(), 1);
    auto r = Install(home / "plugins/lua", c.build);
    // Restored before the assertions, because a failing ASSERT returns from the test and would
    // leave the path changed for later ones.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(GoPlugins, SourceBuildWithTheLocalToolchain) {
  // Asks the shell, which uses the same PATH that the installer searches.
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "golang-go is not installed, so no source build can run";
  }
  GoRepo repo;
  repo.serve_asset = false;
  repo.Publish(TarBuilder().File("x", "1").Gz(), "", "",
               {{"go.mod", "module example.com/acme/go\n\ngo 1.19\n"}, {"go.sum", ""},
                {"main.go", "package main\n\nfunc main() {}\n"}});
  TestDir home;
  auto r = Install(home / "plugins/lua", true);
  ASSERT_TRUE(r) << r.error().Text();
  const auto pin = ReadLock(home / "plugins/installed").value().at("acme.go");
  EXPECT_EQ(pin.source, "source");
  // The recorded toolchain is the trimmed output of "go version", so its text begins with the
  // command's own words.
  EXPECT_TRUE(pin.toolchain.starts_with("go version")) << pin.toolchain;
  EXPECT_EQ(pin.module_sum, Digest(""));
}

// A plug-in written with the Go side of the plug-in protocol, built from
// the repository by the installer: a native executable whose digest the
// record keeps, and the Go refusals that need the real toolchain.
TEST(GoPlugins, SourceBuildsOfAProtocolPluginAndTheirRefusals) {
  if (gosdk::testing::FindGo().empty()) {
    GTEST_SKIP() << "golang-go is not installed, so no source build can run";
  }
  const auto module = gosdk::testing::TestPluginModule("example.com/acme/go");
  // Copies the working module and replaces or adds the named files, so that each case differs from
  // a good build only in what it lists.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto files = module;
    for (auto& [name, text] : changes) files[name] = text;
    return files;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string artifact_extra;
    std::string want;  // empty: it builds
  } cases[] = {
      {"the module", module, "", ""},
      // An artifact that needs more than this machine is no artifact.
      {"artifact needing a newer system", module, "minimum_os = \"99\"\n", ""},
      // A replacement naming a module version is allowed (and unused here).
      {"versioned replacement",
       with({{"go.mod", "module example.com/acme/go\n\ngo 1.19\n\nreplace example.com/old v1.0.0 => example.com/new v1.2.0\n"}}),
       "", ""},
      {"another module path", with({{"go.mod", "module example.com/other\n\ngo 1.19\n"}}), "",
       "plugin go.mod does not match its manifest"},
      {"go.mod that does not parse", with({{"go.mod", "module example.com/acme/go\nrequire (\n"}}), "",
       "plugin go.mod does not match its manifest"},
      {"local replacement",
       with({{"go.mod", "module example.com/acme/go\n\ngo 1.19\n\nreplace example.com/lib => ../lib\n"}}), "",
       "plugin build does not allow workspace module replacements"},
      {"source that does not compile", with({{"main.go", "package main\n\nfunc main() { undefined() }\n"}}), "",
       "plugin source build failed"},
      // The toolchain writes the package's archive, which is no executable.
      {"package that is not a command", with({{"main.go", "package notmain\n"}}), "",
       "plugin executable has an unsupported format or architecture"},
  };
  for (const auto& c : cases) {
    GoRepo repo;
    repo.serve_asset = false;  // every asset 404: the build is the fall-back
    repo.Publish(TarBuilder().File("x", "1").Gz(), "", c.artifact_extra, c.files);
    TestDir home;
    auto r = Install(home / "plugins/lua", true);
    if (!c.want.empty()) {
      // On a refusal both the message and the absence of a lock file are checked, then the loop
      // moves on; the checks below are for builds that succeed.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
      EXPECT_FALSE(std::filesystem::exists(home / "plugins/installed/installed.lock")) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    const auto pin = ReadLock(home / "plugins/installed").value().at("acme.go");
    EXPECT_EQ(pin.source, "source") << c.name;
    EXPECT_EQ(pin.release, "") << c.name;
    EXPECT_TRUE(pin.toolchain.starts_with("go version go")) << pin.toolchain;
    EXPECT_EQ(pin.module_sum, Digest("")) << c.name;
    const std::string exe = home / ("plugins/installed/acme.go/" + testing::Commit('9') + "/bin/plugin");
    EXPECT_TRUE(NativeExecutable(exe)) << c.name;
    // The file is hashed again from disk, which ties the recorded digest to what was really
    // installed.
    EXPECT_EQ(pin.digest, Digest(ReadFile(exe))) << c.name;
    // Nothing of the build is left in the installed version.
    std::vector<std::string> entries;
    // "/bin/plugin" has 11 characters, so cutting them off leaves the directory of the installed
    // version.
    for (const auto& e : std::filesystem::recursive_directory_iterator(exe.substr(0, exe.size() - 11))) {
      entries.push_back(std::filesystem::relative(e.path(), exe.substr(0, exe.size() - 11)).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"bin", "bin/plugin", "spec.toml"})) << c.name;
  }
}

// The steps of a source build as the toolchain answers them, with a
// stand-in "go" on the search path: what the build sees of the service's
// environment, and the refusals the real toolchain never gives.
TEST(GoPlugins, SourceBuildStepsWithAStandInToolchain) {
  // Holds the module path that BuildFromSource compares. Having no Replace key, it also passes the
  // replacement check.
  const std::string module_json = R"({"Module":{"Path":"example.com/acme/go"},"Go":"1.19"})";
  struct Case {
    // In the scripts $1 is the go subcommand and $4 the output file, since the build is called as
    // build, -mod=readonly, -o, path, package. A change to that argument order in BuildFromSource
    // breaks these scripts.
    std::string name, script, want;
  } cases[] = {
      {"version fails",
       "case \"$1\" in mod) echo '" + module_json + "';; version) exit 1;; *) exit 0;; esac\n",
       "plugin build requires a local Go toolchain"},
      {"mod edit fails", "exit 1\n", "plugin go.mod does not match its manifest"},
      {"mod edit answers no JSON", "echo 'module example.com/acme/go'\n", "plugin go.mod does not match its manifest"},
      {"build makes a script",
       "case \"$1\" in mod) echo '" + module_json + "';; version) echo 'go version go1.19 linux/amd64';;\n"
       "  build) printf '#!/bin/sh\\n' > \"$4\";; esac\n",
       "plugin executable has an unsupported format or architecture"},
      {"build makes another machine's executable",
       "case \"$1\" in mod) echo '" + module_json + "';; version) echo 'go version go1.19 linux/amd64';;\n"
       "  build) cp \"$ELF\" \"$4\";; esac\n",
       "plugin executable has an unsupported format or architecture"},
  };
  std::string arm = Elf();
  arm[18] = static_cast<char>(HostGOARCH() == "arm64" ? 62 : 183);
  arm[19] = 0;
  // Installs a small module with `script` as the "go" found first on the
  // search path.
  auto BuildWith = [](const TestDir& bin, const std::string& script) {
    fsutil::testing::WriteFile(bin / "go", "#!/bin/sh\n" + script);
    ::chmod((bin / "go").c_str(), 0755);
    GoRepo repo;
    repo.serve_asset = false;
    repo.Publish(TarBuilder().File("x", "1").Gz(), "", "",
                 {{"go.mod", "module example.com/acme/go\n"}, {"go.sum", ""}, {"main.go", "package main\n"}});
    TestDir home;
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The script's directory comes first so that it is found as go. The system directories follow
    // because the build inherits this path and the scripts call tools such as cp.
    setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    auto r = Install(home / "plugins/lua", true);
    setenv("PATH", saved.c_str(), 1);
    return r;
  };
  for (const auto& c : cases) {
    TestDir bin;
    fsutil::testing::WriteFile(bin / "arm", arm);
    // $ELF is not in the build's environment: the script names the file.
    std::string script = c.script;
    // Puts the path of the patched executable into the script text, as the build's fixed
    // environment offers no way to pass it.
    for (size_t at; (at = script.find("$ELF")) != std::string::npos;) script.replace(at, 4, bin / "arm");
    auto r = BuildWith(bin, script);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }

  // The environment each step sees: only PATH, a private HOME inside the
  // staging directory and the toolchain switches.
  TestDir bin;
  // Placed in the service's environment so that the comparison below would show it if it leaked
  // into a build step.
  setenv("KIVO_CLOUD_TOKEN", "secret", 1);
  // The script appends its environment on each run and gives the same JSON answer to every
  // subcommand. The mod, version and build steps therefore all succeed, and the install fails only
  // at the end, where no executable is found.
  auto r = BuildWith(bin, "/usr/bin/env >> \"" + (bin / "env.txt") + "\"\necho '" + module_json + "'\n");
  unsetenv("KIVO_CLOUD_TOKEN");
  ASSERT_FALSE(r);  // the stand-in builds nothing
  std::istringstream lines(ReadFile(bin / "env.txt"));
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    // The staging path differs from run to run, so its fixed parts are checked here and the line
    // is cut to "HOME=" for the comparison.
    if (l.starts_with("HOME=")) {
      EXPECT_NE(l.find("/plugins/installed/.stage-"), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with("/build-home")) << l;
      l = "HOME=";
    }
    // The shell that runs the script sets these three itself; they say nothing about what the
    // installer passed.
    if (!l.starts_with("PWD=") && !l.starts_with("SHLVL=") && !l.starts_with("_=")) seen.push_back(l);
  }
  std::sort(seen.begin(), seen.end());
  // Three steps recorded the same variables, so sorting and removing repeats leaves one of each. A
  // step given a different value would leave an extra line and fail the comparison.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GOENV=off", "GOFLAGS=", "GOTOOLCHAIN=local", "GOWORK=off", "HOME=",
                                            "PATH=" + bin.path() + ":/usr/bin:/bin"}));
}

// Only these reach the build; nothing of the service's own environment.
TEST(GoPlugins, BuildEnvironmentIsMinimal) {
  setenv("KIVO_CLOUD_TOKEN", "secret", 1);
  const auto env = BuildEnvironment("/usr/bin:/bin", "/stage/build-home");
  // Compares the whole list, order included, so adding a variable to the build means changing this
  // test as well.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/stage/build-home", "GOWORK=off", "GOFLAGS=",
                                           "GOTOOLCHAIN=local", "GOENV=off"}));
  unsetenv("KIVO_CLOUD_TOKEN");
}

// Starts from an accepted file and then breaks one property at a time, to show that each check
// refuses on its own.
TEST(NativeExecutable, Forms) {
  TestDir home;
  auto write = [&](const std::string& name, const std::string& data) {
    fsutil::testing::WriteFile(home / name, data);
    return home / name;
  };
  EXPECT_TRUE(NativeExecutable("/bin/true"));
  std::string rel = Elf();
  // Offset 16 is the low byte of the file type on a little-endian host. Only 2 and 3 are accepted,
  // so 1 is refused.
  rel[16] = 1;  // an object file
  EXPECT_FALSE(NativeExecutable(write("rel", rel)));
  std::string no_entry = Elf();
  // Clears the 8 bytes of a 64-bit entry address at offset 24; an entry of zero is refused even
  // when the rest of the header is good.
  std::memset(no_entry.data() + 24, 0, 8);
  EXPECT_FALSE(NativeExecutable(write("entry", no_entry)));
  // 20 bytes hold the magic and the machine field but not the 52 bytes of the smallest header, so
  // the length check refuses it.
  EXPECT_FALSE(NativeExecutable(write("short", Elf().substr(0, 20))));
  EXPECT_FALSE(NativeExecutable(write("script", "#!/bin/sh\necho\n")));
  // A file that cannot be opened gives false, so callers need no separate test for existence.
  EXPECT_FALSE(NativeExecutable(home / "missing"));
}

}  // namespace
}  // namespace kivo::luascripts
