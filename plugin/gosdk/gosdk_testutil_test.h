// For tests that need a plug-in written in Go: builds the Go test plug-in
// (testplugin/ beside this file) with the local toolchain, never
// downloading anything, and gives its sources as a module of another path
// for tests that hand them to the installer.
//
// A build runs with a minimal environment of its own (PATH, HOME and the
// caches in a private directory, no proxy, no toolchain switch); the cache
// directory is shared by the builds of one test program and removed when
// it exits.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::gosdk::testing {

// "go" on the search path, or "".
inline std::string FindGo() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/go").c_str(), X_OK) == 0) return dir + "/go";
  }
  return {};
}

// The private directory of this test program's Go builds.
inline const std::string& GoTempDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-go-XXXXXX").string();
    std::string made = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    if (!made.empty()) {
      static const std::string keep = made;
      std::atexit([] {
        std::error_code ec;
        // The module cache is written read-only.
        for (const auto& e : std::filesystem::recursive_directory_iterator(keep, ec)) {
          std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(keep, ec);
      });
    }
    return made;
  }();
  return dir;
}

inline std::vector<std::string> OfflineGoEnvironment() {
  const std::string& tmp = GoTempDir();
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "HOME=" + tmp,
          "GOCACHE=" + tmp + "/cache",
          "GOPATH=" + tmp + "/gopath",
          "GOPROXY=off",
          "GOFLAGS=-mod=mod",
          "GOTOOLCHAIN=local",
          "GOENV=off",
          "GOWORK=off",
          "CGO_ENABLED=0"};
}

// Runs go with `args` in `dir`; its exit status (-1 when it could not run).
// Its output goes to `log`.
inline int RunGo(const std::string& dir, const std::vector<std::string>& args, const std::string& log) {
  const std::string go = FindGo();
  if (go.empty() || GoTempDir().empty()) return -1;
  std::vector<std::string> env = OfflineGoEnvironment();
  std::vector<char*> argv{const_cast<char*>(go.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(dir.c_str()) != 0)
      ::_exit(127);
    ::execve(go.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds the test plug-in as `out`. Gives "" on success, else why not.
inline std::string BuildTestPlugin(const std::string& out) {
  if (FindGo().empty()) return "golang-go is not installed";
  const std::string log = out + ".log";
  if (RunGo(KIVO_GOSDK_DIR, {"build", "-o", out, "./testplugin"}, log) != 0) return "go build failed: " + Slurp(log);
  return {};
}

// The test plug-in's sources as the module `module`: go.mod, an empty
// go.sum (it has no dependencies), main.go and the package in
// "kivoplugin/".
inline std::map<std::string, std::string> TestPluginModule(const std::string& module) {
  std::map<std::string, std::string> files;
  files["go.mod"] = "module " + module + "\n\ngo 1.19\n";
  files["go.sum"] = "";
  for (const auto& e : std::filesystem::directory_iterator(KIVO_GOSDK_DIR)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".go") && !name.ends_with("_test.go")) files["kivoplugin/" + name] = Slurp(e.path());
  }
  std::string main = Slurp(std::string(KIVO_GOSDK_DIR) + "/testplugin/main.go");
  const std::string from = "\"kivo/plugin/gosdk\"";
  if (auto at = main.find(from); at != std::string::npos) main.replace(at, from.size(), "\"" + module + "/kivoplugin\"");
  files["main.go"] = main;
  return files;
}

}  // namespace kivo::gosdk::testing
