// kivo-dist-files: writes, at build time, the files an installation
// carries beside the programs. Not installed.
//
//   kivo-dist-files desktop-entry EXEC OUT
//   kivo-dist-files icons DIR                (DIR/<n>x<n>/apps, DIR/scalable/apps)
//   kivo-dist-files manpage PAGE PROGRAM VERSION OUT.gz   (PAGE: kivo, kivod, kivo-desktop)
//   kivo-dist-files completion KIVO SHELL OUT
//   kivo-dist-files gzip IN OUT.gz
//
// The programs are run with a home, configuration and runtime directory of
// their own, removed afterwards, so that a build never reads or changes
// the builder's profile.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/dist/completions.h"
#include "app/dist/desktop_entry.h"
#include "app/dist/icons.h"
#include "app/dist/manpage.h"

extern char** environ;

namespace fs = std::filesystem;
using kivo::base::Error;
using kivo::base::Fail;
using kivo::base::Result;
using kivo::base::Status;

namespace {

Status WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // The error code goes unread: a directory that could not be made shows up as a failed open
  // below, and a bare file name has an empty parent that needs no directory.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check after it also catches a write that failed late, as on
  // a full disk.
  out.close();
  if (!out) return Fail(Error::New("cannot write " + path.string()));
  return {};
}

// gzip at the highest level, with no file name and no time stamp, so the
// same text always gives the same bytes.
Status WriteGzip(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  gzFile f = gzopen(path.c_str(), "wb9");
  if (f == nullptr) return Fail(Error::New("cannot write " + path.string()));
  // gzwrite returns 0 both for an error and for no bytes, so an empty text skips the call and
  // still gives a valid gzip file.
  const bool ok = text.empty() || gzwrite(f, text.data(), static_cast<unsigned>(text.size())) > 0;
  // gzclose comes first in the condition, so the file is closed even after a failed write; it also
  // reports errors from the final flush.
  if (gzclose(f) != Z_OK || !ok) return Fail(Error::New("cannot write " + path.string()));
  return {};
}

// A private home for the programs the build runs.
class ScratchHome {
 public:
  // mkdtemp fills in the X's within tmpl, so the copy is taken afterwards. On failure dir_ stays
  // empty, which callers test before they run a program.
  ScratchHome() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-dist-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~ScratchHome() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Runs `program` with `args`, its standard output and error read together.
Result<kivo::dist::HelpOutput> Run(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited values are dropped before new ones are added, since with two entries of one name
    // it is up to the child which it sees. The display variables get no replacement, so the child
    // is told of no X11 or Wayland display.
    if (kv.starts_with("KIVO_") || kv.starts_with("XDG_") || kv.starts_with("HOME=") ||
        kv.starts_with("ASAN_OPTIONS=") || kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_DATA_HOME=" + home + "/data");
  env.push_back("XDG_STATE_HOME=" + home + "/state");
  env.push_back("XDG_RUNTIME_DIR=" + home);
  // A sanitizer build's leak report is no part of a help text.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so env must not change from here until the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Fail(Error::New("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // One pipe takes both streams, in the order they are written. The pipe's own descriptors are
  // closed only after the copies exist.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return Fail(Error::New("cannot start " + program + ": " + std::strerror(err)));
  }
  kivo::dist::HelpOutput out;
  char buf[4096];
  // Reads to end of file, which comes only once no write end is open, hence the parent's close
  // above. Waiting for the child first could hang: a child that fills the pipe stops until someone
  // reads.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal is reported the way shells do: death by signal 9 gives 137. A nonzero code is still a
  // successful Result, so callers judge exit_code themselves.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

Status Icons(const fs::path& dir) {
  for (int side : kivo::dist::IconSizes()) {
    auto png = kivo::dist::IconPng(side);
    if (!png) return Fail(png.error());
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    // The suffix is appended because the id itself ends in .desktop, which a path would take for
    // an extension to replace. Side 16 gives 16x16/apps/app.kivoria.desktop.png.
    if (auto st = WriteFile(dir / size / "apps" / (std::string(kivo::dist::kAppId) + ".png"), *png); !st) return st;
  }
  auto svg = kivo::dist::IconSvg();
  if (!svg) return Fail(svg.error());
  return WriteFile(dir / "scalable" / "apps" / (std::string(kivo::dist::kAppId) + ".svg"), *svg);
}

Status ManPage(const std::string& page, const std::string& program, const std::string& version, const fs::path& out) {
  ScratchHome home;
  if (home.dir().empty()) return Fail(Error::New("cannot make a scratch home"));
  // The runner holds program and home by reference, so it is good only within this call; home
  // removes its directory on return.
  kivo::dist::HelpRunner run = [&](const std::vector<std::string>& args) { return Run(program, args, home.dir()); };
  Result<kivo::dist::ManPage> made = page == "kivo"    ? kivo::dist::CliPage(run, version)
                                     : page == "kivod" ? kivo::dist::ServicePage(run, version)
                                     : page == "kivo-desktop"
                                         ? kivo::dist::DesktopPage(run, version)
                                         : Result<kivo::dist::ManPage>(Fail(Error::New("no page " + page)));
  if (!made) return Fail(made.error());
  return WriteGzip(out, kivo::dist::Roff(*made));
}

Status Completion(const std::string& kivo, const std::string& shell, const fs::path& out) {
  ScratchHome home;
  if (home.dir().empty()) return Fail(Error::New("cannot make a scratch home"));
  auto script = Run(kivo, {"completion", shell}, home.dir());
  if (!script) return Fail(script.error());
  // The text holds standard error as well, so without this check a failed run's message would be
  // written out as a completion script.
  if (script->exit_code != 0) return Fail(Error::New("kivo completion " + shell + " failed:\n" + script->text));
  auto file = kivo::dist::CompletionFile(shell, std::move(script->text));
  if (!file) return Fail(file.error());
  return WriteFile(out, *file);
}

Status Gzip(const fs::path& in, const fs::path& out) {
  std::ifstream f(in, std::ios::binary);
  if (!f) return Fail(Error::New("cannot read " + in.string()));
  std::ostringstream text;
  // An empty input sets failbit on text, since nothing was inserted; str() is still empty and the
  // result is a gzip file of no bytes.
  text << f.rdbuf();
  return WriteGzip(out, text.str());
}

// A command must match in both name and argument count; a known name with a missing argument ends
// at the usage error.
Status Main(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "desktop-entry") {
    auto entry = kivo::dist::DesktopEntry(a[1]);
    if (!entry) return Fail(entry.error());
    return WriteFile(a[2], *entry);
  }
  if (a.size() == 2 && a[0] == "icons") return Icons(a[1]);
  if (a.size() == 5 && a[0] == "manpage") return ManPage(a[1], a[2], a[3], a[4]);
  if (a.size() == 4 && a[0] == "completion") return Completion(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "gzip") return Gzip(a[1], a[2]);
  return Fail(Error::New("usage: kivo-dist-files desktop-entry EXEC OUT | icons DIR | manpage PAGE PROGRAM VERSION "
                         "OUT.gz | completion KIVO SHELL OUT | gzip IN OUT.gz"));
}

}  // namespace

int main(int argc, char** argv) {
  auto st = Main(std::vector<std::string>(argv + 1, argv + argc));
  if (!st) {
    std::fprintf(stderr, "kivo-dist-files: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
