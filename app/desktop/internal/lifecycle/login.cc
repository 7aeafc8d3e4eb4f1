/*
 * Keeps two views of start at login in step: a small JSON record of the last request, and the
 * system's own registration, reached through two functions passed to the constructor. Apply reads
 * the record, decides whether the system has to be asked, asks it, reads the answer back and
 * writes the record last, so a failed change leaves the old request in place. The XDG half
 * provides such a registration as an autostart file whose text is built on writing and parsed on
 * reading.
 */
#include "app/desktop/internal/lifecycle/login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/fsutil/atomic_file.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::lifecycle {
namespace {

constexpr size_t kMaxRecord = 64 * 1024;

bool TrueValue(const std::string& v) { return v == "true"; }

// A desktop entry exec argument: quoted, the characters reserved inside
// quotes escaped with a backslash, every backslash of that then escaped
// once more for the string value the Exec key is, and "%" doubled.
std::string QuoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\') {
      // Two layers of unescaping are undone here: four backslashes become two when the key's
      // string value is read, and one when the quoted argument is read.
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

LoginRegistration::LoginRegistration(const std::string& profile, std::function<bool()> enabled,
                                     std::function<Status(bool)> set_enabled)
    : path_(profile + "/" + kLoginRecordName), enabled_(std::move(enabled)), set_enabled_(std::move(set_enabled)) {}

std::pair<bool, Status> LoginRegistration::Apply(bool desired, bool force) {
  base::MutexLock l(mu_);
  bool exists = false;
  bool requested = false;
  auto text = fsutil::ReadFileNoFollow(path_, kMaxRecord);
  if (!text) {
    // Only a missing file counts as "never asked". Any other read failure ends the call before the
    // system is changed, even when forced.
    if (fsutil::ErrnoOf(text.error()) != ENOENT) return {enabled_(), Fail(text.error())};
  } else {
    exists = true;
    auto decoded = DecodeLoginRecord(*text);
    if (decoded) {
      requested = *decoded;
    } else if (!force) {
      return {enabled_(), Fail(decoded.error())};
    }
  }
  // Tested before the system's state is compared: with a record of true, desired true and a system
  // that is off, the call reports false with Ok and changes nothing.
  if (!force && exists && requested == desired) return {enabled_(), Ok()};
  bool current = enabled_();
  // With no record and a system that already matches, this is skipped and only the record gets
  // written.
  if (desired != current || force || (exists && requested != desired)) {
    if (Status s = set_enabled_(desired); !s) return {enabled_(), s};
    current = enabled_();
    // A successful call may still not be in force. Returning before the write keeps the request
    // unrecorded, so a later Apply does not take it as settled.
    if (current != desired) return {current, Fail(Error::New("system login registration requires approval"))};
  }
  return {current, fsutil::WriteFileAtomic(path_, EncodeLoginRecord(desired))};
}

Result<bool> DecodeLoginRecord(std::string_view text) {
  auto j = jsonutil::ParseStrict(text);
  if (!j) return Fail(j.error().Wrap("desktop-login.json"));
  // The order matters: the key is looked up only in an object that contains it, and its type is
  // checked before the conversion to bool.
  if (!j->is_object() || !j->contains("requested") || !(*j)["requested"].is_boolean()) {
    return Fail(Error::New("desktop-login.json: requested is not a bool"));
  }
  return (*j)["requested"].get<bool>();
}

std::string EncodeLoginRecord(bool requested) { return nlohmann::json{{"requested", requested}}.dump(); }

XdgAutostart::XdgAutostart(std::string config_home, std::string exec)
    : dir_(std::move(config_home) + "/autostart"), path_(dir_ + "/kivo-desktop.desktop"), exec_(std::move(exec)) {}

Result<std::string> XdgAutostart::ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails this test as well, since its first character is the terminator, and HOME
  // decides.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Fail(Error::New("cannot find the user's configuration directory"));
  return std::string(home) + "/.config";
}

std::string XdgAutostart::EntryText(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kivo\n"
         "Comment=Clipboard in step across your devices\n"
         "Exec=" +
         QuoteExecArg(exec) + " " + kOpenedAtLoginArg +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostart::Enabled() const {
  auto text = fsutil::ReadFileNoFollow(path_, kMaxRecord);
  return text && EntryInForce(*text);
}

// Scans line by line and treats the entry as in force unless a line switches it off, so an empty
// text yields true. Lines without "=" such as group headers and blanks are passed over, and spaces
// around the "=" are dropped before comparing.
bool XdgAutostart::EntryInForce(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line break ends at the text's end; pos then lands past the size and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && TrueValue(value)) return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status XdgAutostart::SetEnabled(bool on) const {
  if (!on) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::ErrnoError("remove " + path_, errno));
    return Ok();
  }
  // A line break would end the Exec line and let the rest of the path add
  // keys of its own to the entry.
  if (exec_.empty() || exec_.find_first_of("\r\n") != std::string::npos) {
    return Fail(Error::New("login entry: unusable program path"));
  }
  if (Status s = fsutil::EnsurePrivateDir(dir_); !s) return s;
  return fsutil::WriteFileAtomic(path_, EntryText(exec_), fsutil::WriteOptions{.mode = 0644});
}

}  // namespace kivo::lifecycle
