/*
 * Installs a plug-in in two phases and prunes old versions. PrepareInstall resolves the ref to a
 * commit, unpacks the source into a staging directory, checks the plug-in and fills a Prepared
 * value with the bundle and its record entry. Commit takes the file lock, repeats the checks
 * against the record as it now stands, renames the bundle into place and writes the record, so the
 * slow work happens outside the lock. InstallWithActivation runs prepare, announce, commit and
 * close in that order. Prune takes the same lock before it decides which version directories
 * nothing names any more.
 */
#include "app/service/internal/luascripts/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "app/service/internal/luascripts/go_build.h"
#include "app/service/internal/luascripts/sources.h"
#include "engine/registry/declaration_check.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/luaplugin/luaplugin.h"

namespace kivo::luascripts {
namespace {

Error E(const char* text) { return Error::New(text); }

// An existing path counts as success, since a second version of a plug-in goes into the id
// directory the first one made. mkdir creates the last component alone, so the parent must be
// there already.
Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(fsutil::ErrnoError("mkdir " + path, errno));
  return Ok();
}

// The engine's refusal of a declaration as the installer's own plain
// refusal: `plugin "<id>": <reason>`.
Status Refused(const Status& s) {
  if (s) return Ok();
  return Fail(Error::New(s.error().message()));
}

// Builds the adapter once in a fresh sandbox and closes it; its own
// message is not passed on. What the script declares (its actions above
// all) must then pass the checks the engine makes when it loads the
// plug-in: a plug-in it would refuse is not installed, so that enabling it
// can never keep the service from starting.
Status ValidateLua(const runtime::Context& ctx, const Manifest& mf, const std::string& source) {
  const Error failed = E("plugin failed Lua validation");
  // The script's deadlines are measured on the caller's clock, as every
  // other deadline of the install is.
  auto adapter = luaplugin::New(
      luaplugin::Spec{mf.id, mf.version, mf.api_version, mf.capabilities, mf.processor_stage, source},
      luavm::Limits{.clock = &ctx.clock()});
  if (!adapter) return Fail(failed);
  // The facts hold a bare pointer to the adapter, so the check has to run while the adapter lives;
  // its result is kept in a variable so that the adapter is closed whether the declaration passes
  // or not.
  const engine::registry::InstanceFacts facts{adapter->get(), false, false, mf.events, false};
  const Status declared = engine::registry::ValidateSpec((*adapter)->GetSpec(), facts);
  (void)(*adapter)->Close(ctx);
  return Refused(declared);
}

// A process plug-in's actions are declared by its manifest: checked before
// anything is downloaded or built for it, by the engine's rules (the rest
// of the declaration is checked against what the process offers when it
// starts).
Status ValidateGoActions(const Manifest& mf) {
  return Refused(engine::registry::ValidateActionSpecs(mf.id, mf.actions));
}

// Carries what the prepare phase found over to Commit. A non-empty `stage` means this object owns
// that directory and must remove it.
class Prepared final : public PreparedInstall {
 public:
  // `dir` is the installation directory derived from the Lua directory `root`, and `resolved` is
  // the commit. The bundle starts at dir/.stage-<hex>/bundle and ends at
  // dir/<plugin_id>/<resolved>.
  std::string root, dir, stage, bundle, plugin_id, resolved;
  bool replace = false;
  // Set when prepare found this very commit recorded and intact. `bundle` is then empty, so Commit
  // has nothing it could move.
  bool already_installed = false;
  InstalledPlugin pin;

  // Removes the staging directory when prepare fails halfway. A destructor cannot report, so the
  // result is dropped.
  ~Prepared() override { (void)Close(); }
  const std::string& id() const override { return plugin_id; }
  const std::string& commit() const override { return resolved; }

  Status Close() override {
    if (stage.empty()) return Ok();
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
    // Cleared before the error is looked at, so a second call does nothing and returns Ok even if
    // the first one failed; what is left on disk then waits for Prune to find it old enough.
    stage.clear();
    if (ec) return Fail(Error::New("remove staging directory: " + ec.message()));
    return Ok();
  }

  // `locked` lives until the return, so the activation callback runs inside the locked section
  // too. Edits to `record` stay in memory until WriteLock.
  Result<std::string> Commit(const runtime::Context& ctx, const ActivateFn& activate) override {
    if (auto e = ctx.Err()) return Fail(*e);
    auto locked = EditLock(dir);
    if (!locked) return Fail(locked.error());
    InstallRecord& record = locked->second;
    // Prepare made this check as well, but without the lock; a local plug-in with the same id may
    // have appeared during the download.
    if (ScanLocal(root).scripts.contains(plugin_id)) {
      return Fail(E("plugin ID already exists in the local Lua directory"));
    }
    InstalledPlugin next = pin;
    std::optional<InstalledPlugin> existing;
    if (auto it = record.find(plugin_id); it != record.end()) {
      existing = it->second;
      // Tested before `replace`, so --replace changes the commit of a plug-in but cannot hand its
      // id to another repository or path.
      if (existing->repository != pin.repository || existing->path != pin.path) {
        return Fail(E("plugin ID belongs to another repository or path"));
      }
      // The wanted commit is already recorded, perhaps by an install that finished while this one
      // was preparing. The copy on disk is verified, and neither the record nor the activation is
      // touched.
      if (existing->commit == resolved) {
        if (auto s = ReadInstalled(dir, plugin_id, *existing); !s) return Fail(s.error());
        return plugin_id;
      }
      if (!replace) return Fail(E("plugin is installed at a different commit; use --replace"));
      // With commit 2 recorded and 1 as its previous, installing 3 records 3 with previous 2.
      // Commit 1 drops out of the record, while its files stay until Prune.
      auto prev = std::make_shared<InstalledPlugin>(*existing);
      prev->previous.reset();  // only one previous version is ever kept
      next.previous = std::move(prev);
    }
    // Reached when prepare saw this commit recorded but the record has since lost or changed it.
    // There is no bundle to install, so the caller has to start again.
    if (already_installed) return Fail(E("plugin installation changed while preparing; retry"));
    const std::string id_dir = dir + "/" + plugin_id;
    const std::string target = id_dir + "/" + resolved;
    if (auto st = MakeDir(id_dir); !st) return Fail(st.error());
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(fsutil::ErrnoError("stat " + target, errno));
      // The staging directory lies inside `dir`, so this is a move within one directory tree and
      // the version appears under its final name complete, not file by file.
      if (::rename(bundle.c_str(), target.c_str()) != 0) return Fail(fsutil::ErrnoError("rename " + target, errno));
    } else if (!ReadInstalled(dir, plugin_id, next)) {
      // The version directory can exist without being the recorded one, for instance after a
      // failed activation or before a prune. It is reused if it matches the new entry; the fresh
      // bundle then goes away with the staging directory.
      return Fail(E("existing plugin version has different contents"));
    }
    // Activation is for switching from one version to another. A first install skips it and is
    // recorded directly below, even when a callback was given.
    if (activate && existing) {
      auto desc = ReadInstalled(dir, plugin_id, next);
      if (!desc) return Fail(desc.error());
      bool selected = false;
      // Lets the callback choose the moment the record switches. `selected` turns true after a
      // successful write, so it tells whether the file on disk names the new version.
      SelectFn select = [&]() -> Status {
        record[plugin_id] = next;
        auto w = WriteLock(dir, record);
        if (w) selected = true;
        return w;
      };
      auto st2 = activate(select, *desc);
      if (!st2) {
        // The callback failed after the switch, so the old entry is written back, including its
        // own previous version. If select was not called or its write failed, there is nothing to
        // undo on disk.
        if (selected) {
          record[plugin_id] = *existing;
          if (!WriteLock(dir, record)) return Fail(E("could not restore the previous plugin installation"));
        }
        return Fail(st2.error());
      }
      // A callback that reports success without a successful select has left the old version
      // recorded, so the install must not be reported as done.
      if (!selected) return Fail(E("plugin activation did not select the installation"));
      return plugin_id;
    }
    record[plugin_id] = next;
    if (auto w = WriteLock(dir, record); !w) return Fail(w.error());
    return plugin_id;
  }
};

// Has no fields, so the one instance in DefaultInstaller can serve many preparations at once; all
// state of an install sits in its Prepared value.
class GitHubInstaller final : public Installer {
 public:
  Result<std::unique_ptr<PreparedInstall>> PrepareInstall(const runtime::Context& ctx, const std::string& lua_dir,
                                                          const std::string& repository, const std::string& ref,
                                                          const std::string& path, const std::string& mirror,
                                                          const InstallOptions& options) override {
    if (auto e = ctx.Err()) return Fail(*e);
    auto repo = OpenGitHub(repository);
    if (!repo) return Fail(repo.error());
    auto m = ResolveMirrorURL(mirror);
    if (!m) return Fail(m.error());
    repo->mirror = *m;
    repo->mirror_deadline = MirrorInstallDeadline(ctx, ctx.clock().Now());
    // Checked before the first request, because the path is later appended to the unpacked source
    // directory and must stay below it.
    if (!path.empty() && !LocalPath(path)) return Fail(E("invalid plugin repository path"));
    // The ref is resolved once. Download, record and announcement all use this commit, so a branch
    // that moves meanwhile cannot make them differ.
    auto commit = ResolveCommit(ctx, *repo, ref);
    if (!commit) return Fail(commit.error());

    auto p = std::make_unique<Prepared>();
    p->root = lua_dir;
    p->dir = InstallationDir(lua_dir);
    p->resolved = *commit;
    p->replace = options.replace;
    if (auto st = fsutil::EnsurePrivateDir(p->dir); !st) return Fail(st.error());
    // From here on the staging directory is the prepared value's: every
    // failure below removes it through its destructor.
    for (int attempt = 0; attempt < 16 && p->stage.empty(); ++attempt) {
      const std::string stage = p->dir + "/.stage-" + cryptoutil::RandHex(8);
      // mkdir either claims the name or fails, so two installs cannot share a directory. `stage`
      // is set after that success, which keeps the destructor from removing a directory that
      // belongs to another install.
      if (::mkdir(stage.c_str(), 0700) == 0) {
        p->stage = stage;
      } else if (errno != EEXIST) {
        return Fail(fsutil::ErrnoError("mkdir " + stage, errno));
      }
    }
    // The loop ends with an empty `stage` only if all 16 names were taken; any other error has
    // returned already. EEXIST is therefore passed by hand.
    if (p->stage.empty()) return Fail(fsutil::ErrnoError("mkdir staging directory", EEXIST));
    const std::string source = p->stage + "/source";
    if (auto st = DownloadSource(ctx, *repo, *commit, source); !st) return Fail(st.error());
    const std::string plugdir = path.empty() ? source : source + "/" + path;
    auto read = ReadManifest(plugdir, true);
    if (!read) return Fail(read.error());
    const Manifest& mf = read->manifest;
    p->plugin_id = mf.id;
    InstalledPlugin& pin = p->pin;
    pin.repository = repo->canonical;
    pin.commit = *commit;
    pin.path = path;
    pin.version = mf.version;
    pin.api = mf.api_version;
    {
      auto root = fsutil::ConfinedRoot::Open(plugdir);
      if (!root) return Fail(root.error());
      auto spec = ReadFile(*root, "spec.toml", kManifestLimit);
      if (!spec) return Fail(E("plugin manifest unavailable"));
      pin.manifest = Digest(*spec);
    }
    if (ScanLocal(lua_dir).scripts.contains(mf.id)) return Fail(E("plugin ID already exists in the local Lua directory"));
    // An early look without the lock, to refuse before a build or a download of artifacts. A
    // record that cannot be read is passed over here, as Commit reads it again under the lock.
    if (auto record = ReadLock(p->dir); record) {
      if (auto it = record->find(mf.id); it != record->end()) {
        if (it->second.repository != pin.repository || it->second.path != pin.path) {
          return Fail(E("plugin ID belongs to another repository or path"));
        }
        if (it->second.commit == *commit) {
          if (auto s = ReadInstalled(p->dir, mf.id, it->second); !s) return Fail(s.error());
          p->already_installed = true;
          return std::unique_ptr<PreparedInstall>(std::move(p));
        }
        if (!options.replace) return Fail(E("plugin is installed at a different commit; use --replace"));
      }
    }
    p->bundle = p->stage + "/bundle";
    if (auto st = MakeDir(p->bundle); !st) return Fail(st.error());
    const Icon icon = DisplayIcon(plugdir, mf, false);
    std::vector<std::string> files = {"spec.toml", mf.settings_schema};
    if (mf.kind == "go") {
      // The declared actions are checked first, so a refused plug-in costs no build.
      if (auto st = ValidateGoActions(mf); !st) return Fail(st.error());
      if (auto st = PrepareGo(ctx, *repo, p->stage, plugdir, p->bundle, mf, pin, options.build); !st) {
        return Fail(st.error());
      }
    } else {
      if (auto st = ValidateLua(ctx, mf, read->source); !st) return Fail(st.error());
      files.push_back(mf.entry);
      pin.source = "lua";
      pin.digest = Digest(read->source);
    }
    for (const auto& f : files) {
      // A plug-in without a settings schema leaves an empty name in the list.
      if (f.empty()) continue;
      if (auto st = CopyPluginFile(plugdir + "/" + f, p->bundle + "/" + f, 0600); !st) return Fail(st.error());
    }
    if (!icon.png.empty()) {
      const std::string staged = p->bundle + "/" + kStagedIconName;
      struct stat st {};
      // The icon is stored under a fixed name, not its manifest path. A file already there is
      // kept; otherwise O_EXCL and O_NOFOLLOW make sure a new file is created and no link is
      // followed.
      if (::lstat(staged.c_str(), &st) != 0) {
        fsutil::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        // A short write counts as failure, and so does an error that first shows at close.
        // release() gives up the descriptor so that it is not closed twice; if the write fails,
        // `fd` still closes it.
        if (!fd || ::write(fd.get(), icon.png.data(), icon.png.size()) != static_cast<ssize_t>(icon.png.size()) ||
            ::close(fd.release()) != 0) {
          return Fail(E("could not stage the plugin icon"));
        }
      }
    }
    if (auto e = ctx.Err()) return Fail(*e);
    return std::unique_ptr<PreparedInstall>(std::move(p));
  }
};

}  // namespace

Installer& DefaultInstaller() {
  static GitHubInstaller installer;
  return installer;
}

Result<std::string> InstallWithActivation(const runtime::Context& ctx, Installer& installer, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options, const AnnounceFn& announce) {
  auto prepared = installer.PrepareInstall(ctx, dir, repository, ref, path, mirror, options);
  if (!prepared) return Fail(prepared.error());
  // The staging area is ours from here: removed on every way out, after a
  // successful commit too (the commit moved what it needed).
  struct CloseOnExit {
    // Declared after `prepared`, so it is destroyed first and the reference is still valid when
    // Close runs. A failed prepare returns before this point.
    PreparedInstall& p;
    ~CloseOnExit() { (void)p.Close(); }
  } closer{**prepared};
  if (announce) announce(**prepared);
  return (*prepared)->Commit(ctx, activate);
}

Result<std::string> InstallWithActivation(const runtime::Context& ctx, const std::string& dir,
                                          const ActivateFn& activate, const std::string& repository,
                                          const std::string& ref, const std::string& path, const std::string& mirror,
                                          const InstallOptions& options, const AnnounceFn& announce) {
  return InstallWithActivation(ctx, DefaultInstaller(), dir, activate, repository, ref, path, mirror, options,
                               announce);
}

// Decides from the record and the running scripts while holding the lock, so no commit can change
// the record in between. The first removal that fails ends the run; what was removed before stays
// removed.
Status Prune(const std::string& lua_dir, const std::map<std::string, Script>& running, runtime::TimePoint now,
             runtime::Duration stale_after) {
  const std::string dir = InstallationDir(lua_dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto locked = EditLock(dir);
  if (!locked) return Fail(locked.error());
  const InstallRecord& record = locked->second;
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(root.error());
  auto names = root->List(".");
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat e {};
    // Links are not followed, so a link to a directory is skipped like a plain file such as the
    // record itself.
    if (::fstatat(root->fd(), name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(e.st_mode)) continue;
    if (name.starts_with(".stage-")) {
      // A staging directory that old was left by an install that died;
      // a live one is bounded by its install's time limit.
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(e.st_mtim.tv_sec));
      // Preparation takes no lock, so age is the only sign that a staging directory is abandoned.
      // With the default of one hour, one last changed two hours ago goes and one made just now
      // stays.
      if (now - mtime > stale_after) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return Fail(Error::New("remove " + path + ": " + ec.message()));
      }
      continue;
    }
    if (!ValidID(name)) continue;
    auto versions = root->List(name);
    if (!versions) return Fail(versions.error());
    // For an id no longer in the record this starts empty, so all its versions go except those
    // still running.
    std::set<std::string> keep;
    if (auto it = record.find(name); it != record.end()) {
      keep.insert(it->second.commit);
      if (it->second.previous) keep.insert(it->second.previous->commit);
    }
    for (const auto& [id, s] : running) {
      // Matched by the manifest's id, not by the map key. A script with an empty commit names no
      // version directory.
      if (s.manifest.id == name && !s.commit.empty()) keep.insert(s.commit);
    }
    for (const auto& v : *versions) {
      struct stat ve {};
      const std::string vpath = path + "/" + v;
      // Entries whose name is not a commit, such as a file called `notes`, are left alone, and so
      // is the id directory itself even when its last version goes.
      if (keep.contains(v) || !Hex40(v) || ::lstat(vpath.c_str(), &ve) != 0 || !S_ISDIR(ve.st_mode)) continue;
      std::error_code ec;
      std::filesystem::remove_all(vpath, ec);
      if (ec) return Fail(Error::New("remove " + vpath + ": " + ec.message()));
    }
  }
  return Ok();
}

}  // namespace kivo::luascripts
