/*
 * Writes, checks and removes the login unit of one profile, reaching systemd through a table of
 * four functions that can be swapped. The public calls copy that table under a mutex and then work
 * without the lock. A unit file is recognised by rebuilding it: ReadUnit takes the executable out
 * of the file, renders UnitDefinition again and compares all bytes, so the renderer, the quoting
 * and the reader must change together. InstallUnit, InspectUnit and UninstallUnit go through
 * ReadUnit before they touch anything, which keeps foreign units untouched. Install adds an
 * inspection before and after, and restores the earlier state when the second one disappoints.
 */
#include "internal/serviceautostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localpaths/localpaths.h"
#include "internal/serviceautostart/command.h"
#include "internal/textutil/quote.h"

namespace kivo::serviceautostart {
namespace {

constexpr std::string_view kProgram = "systemctl";
// Bounds the undo steps, which run on a background context and so have no other end.
constexpr auto kRestoreLimit = std::chrono::seconds(5);

// Guards reading and replacing the table, not the calls made through it: a systemctl run never
// holds this lock.
base::Mutex g_backend_mu;
Backend& CurrentBackend() REQUIRES(g_backend_mu) {
  // Allocated once and never deleted, so it stays valid while other statics are destroyed at exit.
  static Backend* b = new Backend(SystemdBackend());
  return *b;
}
Backend GetBackend() {
  base::MutexLock lock(g_backend_mu);
  return CurrentBackend();
}

// systemd expands "%" specifiers in unit files, and "%%" stands for a plain percent sign:
// "/opt/a%b" becomes "/opt/a%%b".
std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// Undoes DoublePercent from left to right, one pair at a time: "%%%%" gives "%%". A single "%" is
// kept as it is.
std::string UndoublePercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

CommandOutput Systemctl(const runtime::Context& ctx, std::initializer_list<std::string> more) {
  std::vector<std::string> args{"--user", "--no-pager"};
  args.insert(args.end(), more.begin(), more.end());
  return Command(ctx, std::string(kProgram), args);
}

std::string UnitName(std::string_view dir) { return Label(dir) + ".service"; }

// With --no-reload systemctl changes the enablement links without making the manager reload its
// configuration.
Status DisableUnit(const runtime::Context& ctx, std::string_view dir) {
  auto out = Systemctl(ctx, {"--no-reload", "disable", UnitName(dir)});
  if (out.error) return Fail(*out.error);
  return Ok();
}

// A file that is already gone counts as removed, so a repeated removal succeeds.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::ErrnoError("remove " + path, errno));
  return Ok();
}

// Turns a success into nullopt, which JoinErrors skips, so clean-up results can be listed without
// testing each one.
std::optional<Error> ErrOf(const Status& s) { return s ? std::nullopt : std::optional<Error>(s.error()); }

// The old content is read before the write because it decides the undo: empty means the unit is
// new and must go, anything else is written back.
Status InstallUnit(const runtime::Context& ctx, std::string_view dir, std::string_view exe) {
  auto path = UnitPath(dir);
  if (!path) return Fail(path.error());
  auto previous = ReadUnit(*path, dir);
  if (!previous) return Fail(previous.error());
  // Asks the manager for its version first, so that without a user session the call fails before
  // any file is changed.
  auto probe = Systemctl(ctx, {"show", "--property=Version", "--value"});
  if (probe.error) {
    return Fail(Error::New("systemd user manager is unavailable; run this command in a systemd user session: " +
                           probe.error->Text())
                    .WithCause(*probe.error));
  }
  if (auto st = WriteEntry(*path, UnitDefinition(dir, exe, kDescription)); !st) return st;
  auto enable = Systemctl(ctx, {"enable", UnitName(dir)});
  if (!enable.error) return Ok();
  if (previous->content.empty()) {
    // The caller's context may be what made enable fail, and Command refuses to start on an ended
    // one; the clean-up therefore gets its own.
    auto [cleanup, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kRestoreLimit);
    auto disabled = DisableUnit(cleanup, dir);
    auto removed = RemoveFile(*path);
    cancel();
    return Fail(*JoinErrors({enable.error, ErrOf(disabled), ErrOf(removed)}));
  }
  auto restored = WriteEntry(*path, previous->content);
  return Fail(*JoinErrors({enable.error, ErrOf(restored)}));
}

Result<Registration> InspectUnit(const runtime::Context& ctx, std::string_view dir) {
  auto path = UnitPath(dir);
  if (!path) return Fail(path.error());
  auto unit = ReadUnit(*path, dir);
  if (!unit) return Fail(unit.error());
  if (unit->content.empty()) return Registration{};
  Registration r;
  r.registered = true;
  r.target = unit->executable;
  // is-enabled exits non-zero for ordinary answers such as "disabled", so out.error alone proves
  // nothing; the printed word is looked at first.
  auto out = Systemctl(ctx, {"is-enabled", UnitName(dir)});
  std::string state = out.stdout_text;
  while (!state.empty() && std::isspace(static_cast<unsigned char>(state.back()))) state.pop_back();
  while (!state.empty() && std::isspace(static_cast<unsigned char>(state.front()))) state.erase(0, 1);
  if (state == "enabled") {
    r.enabled = !out.error;
    if (out.error) return Fail(*out.error);
    return r;
  }
  // These answers mean the unit file exists but will not start at each login, so the exit status
  // is ignored. "enabled-runtime" is among them because such links are lost at reboot.
  if (state == "disabled" || state == "masked" || state == "masked-runtime" || state == "enabled-runtime" ||
      state == "not-found") {
    return r;
  }
  // For other words the exit status decides: a failure without output is an error, while a success
  // is reported as registered but not enabled.
  if (out.error) return Fail(*out.error);
  return r;
}

// Disables before removing: if systemctl fails, the file is still there and the call can be
// repeated. Without a unit it succeeds and does not run systemctl.
Status UninstallUnit(const runtime::Context& ctx, std::string_view dir) {
  auto path = UnitPath(dir);
  if (!path) return Fail(path.error());
  auto unit = ReadUnit(*path, dir);
  if (!unit) return Fail(unit.error());
  if (unit->content.empty()) return Ok();
  if (auto st = DisableUnit(ctx, dir); !st) return st;
  return RemoveFile(*path);
}

// The ASCII space is itself a U_SPACE_SEPARATOR, so it is accepted before the switch; other
// spaces, such as U+00A0, are escaped.
bool IsPrintable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

nlohmann::json RegistrationToJson(const Registration& r) {
  nlohmann::json j = {{"registered", r.registered}, {"enabled", r.enabled}};
  if (!r.target.empty()) j["target"] = r.target;
  return j;
}

// The first 12 hash bytes give 24 digits, so the label has 42 characters whatever the path
// contains. The bytes are hashed as given: "/a" and "/a/" get different labels.
std::string Label(std::string_view dir) {
  auto d = cryptoutil::Sha256(dir);
  std::string hex;
  for (size_t i = 0; i < 12; ++i) hex += fmt::format("{:02x}", d[i]);
  return "app.kivoria.kivod." + hex;
}

Result<std::string> UnitPath(std::string_view dir) {
  auto cfg = localpaths::UserConfigDir();
  if (!cfg) return Fail(cfg.error());
  return *cfg + "/systemd/user/" + UnitName(dir);
}

std::string QuoteArg(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c negative for malformed UTF-8, whose bytes are then
    // written one by one, 0xff as \xff.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", p[k]);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrintable(c)) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
  }
  return out + "\"";
}

std::optional<std::string> UnquoteArg(std::string_view s, size_t* consumed) { return textutil::Unquote(s, consumed); }

// The leading ":" tells systemd not to substitute environment variables in the command line. For
// "/opt/a%b" and "/home/u" the line is ExecStart=":/opt/a%%b" --login "/home/u". Changing any byte
// of this template makes units already installed unrecognisable to ReadUnit.
std::string UnitDefinition(std::string_view dir, std::string_view executable, std::string_view description) {
  return fmt::format(
      "# Generated by kivo daemon autostart\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart={} --login {}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      description, QuoteArg(fmt::format(":{}", DoublePercent(executable))), QuoteArg(DoublePercent(dir)));
}

Result<std::string> ReadEntry(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the regular-file test below. The
  // errno travels in the error, and ReadUnit needs it to tell a missing file from other failures.
  if (::lstat(path.c_str(), &st) != 0) return Fail(fsutil::ErrnoError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("the login entry path is not a regular file"));
  return fsutil::ReadFileNoFollow(path, 1 << 20);
}

Status WriteEntry(const std::string& path, std::string_view bytes, fsutil::Fs& fs) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = fsutil::EnsurePrivateDir(path.substr(0, slash)); !st) return st;
  }
  fsutil::WriteOptions wo;
  wo.mode = 0600;
  return fsutil::WriteFileAtomic(path, bytes, wo, fs);
}

Result<UnitContent> ReadUnit(const std::string& path, std::string_view dir) {
  auto bytes = ReadEntry(path);
  if (!bytes) {
    // Only a missing file yields empty content. An empty file matches no definition and is refused
    // below, so callers can take empty content to mean that there is no unit.
    if (fsutil::ErrnoOf(bytes.error()) == ENOENT) return UnitContent{};
    return Fail(bytes.error());
  }
  size_t i = 0;
  // The "<=" lets a last line without a newline be read; i then becomes size + 1 and ends the
  // loop.
  while (i <= bytes->size()) {
    size_t j = bytes->find('\n', i);
    if (j == std::string::npos) j = bytes->size();
    std::string_view line = std::string_view(*bytes).substr(i, j - i);
    i = j + 1;
    if (!line.starts_with("ExecStart=")) continue;
    size_t used = 0;
    // Skips the 10 characters of "ExecStart=" and decodes just the first quoted argument.
    auto arg = UnquoteArg(line.substr(10), &used);
    if (!arg) continue;
    std::string exe = *arg;
    // Reverses UnitDefinition's steps in opposite order: ":/opt/a%%b" loses its colon, then
    // becomes "/opt/a%b".
    if (exe.starts_with(':')) exe.erase(0, 1);
    exe = UndoublePercent(exe);
    if (!exe.starts_with('/')) continue;
    // The extracted path is only a candidate until the whole file matches. Units with the earlier
    // description are accepted too, and InstallUnit rewrites them with the present one.
    if (*bytes == UnitDefinition(dir, exe, kDescription) || *bytes == UnitDefinition(dir, exe, kEarlierDescription)) {
      return UnitContent{*bytes, exe};
    }
  }
  return Fail(Error::New("refusing to manage a systemd unit not created for this profile"));
}

Backend SystemdBackend() { return Backend{InspectUnit, InstallUnit, UninstallUnit, DisableUnit}; }

// Saving and replacing happen under one lock. Nested instances must end in reverse order, since
// each puts back what it found.
ScopedBackend::ScopedBackend(Backend b) {
  base::MutexLock lock(g_backend_mu);
  previous_ = CurrentBackend();
  CurrentBackend() = std::move(b);
}
ScopedBackend::~ScopedBackend() {
  base::MutexLock lock(g_backend_mu);
  CurrentBackend() = std::move(previous_);
}

Result<Registration> Inspect(const runtime::Context& ctx, std::string_view dir) { return GetBackend().inspect(ctx, dir); }
Status Uninstall(const runtime::Context& ctx, std::string_view dir) { return GetBackend().uninstall(ctx, dir); }
Status Disable(const runtime::Context& ctx, std::string_view dir) { return GetBackend().disable(ctx, dir); }

Result<Registration> Install(const runtime::Context& ctx, std::string_view dir, std::string_view executable) {
  // One copy serves the whole operation, so a replaced back end cannot take over between install
  // and restore.
  Backend b = GetBackend();
  auto before = b.inspect(ctx, dir);
  if (!before) return Fail(before.error());
  if (auto st = b.install(ctx, dir, executable); !st) return Fail(st.error());
  auto after = b.inspect(ctx, dir);
  std::optional<Error> failure;
  // A unit that is enabled but starts another executable counts as a failure too.
  if (!after) {
    failure = after.error();
  } else if (!after->enabled || after->target != executable) {
    failure = Error::New("the operating system did not enable the requested kivod login entry");
  }
  if (!failure) return *after;

  // Put the previous state back, within a limit of its own: the caller's
  // cancellation must not leave a half-installed entry behind.
  auto [restore_ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kRestoreLimit);
  // With no earlier entry the new one is removed. Otherwise the old target is installed again, and
  // since install also enables, an entry that was disabled must be disabled afterwards.
  if (!before->registered) {
    failure = JoinErrors({failure, ErrOf(b.uninstall(restore_ctx, dir))});
  } else if (auto reinstalled = b.install(restore_ctx, dir, before->target); !reinstalled) {
    failure = JoinErrors(
        {failure, Error::New("restore the previous login entry: " + reinstalled.error().Text()).WithCause(reinstalled.error())});
  } else if (!before->enabled) {
    failure = JoinErrors({failure, ErrOf(b.disable(restore_ctx, dir))});
  }
  cancel();
  return Fail(*failure);
}

}  // namespace kivo::serviceautostart
