#include "app/desktop/internal/cue/open_effect.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/encoding/encoding.h"
#include "internal/fsutil/detached_process.h"
#include "internal/quickopen/quickopen.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cue {
namespace {

Status refuse(std::string_view text) { return Fail(Error::New(std::string(text))); }

Status start(const std::string& arg) {
  const std::string argv[] = {"xdg-open", arg};
  return fsutil::StartDetached(argv);
}

// The file the checked path resolves to, checked once more: what is opened
// is the file that passed, not a link the opener would follow elsewhere.
Result<std::string> resolvedFile(std::string_view path) {
  if (!quickopen::ValidateFilePath(path)) return Fail(Error::New(std::string(kFileNotOpenable)));
  std::error_code ec;
  const std::string real = std::filesystem::canonical(quickopen::CleanPath(path), ec).string();
  if (ec || real.empty() || !quickopen::ValidateFilePath(real)) {
    return Fail(Error::New(std::string(kFileNotOpenable)));
  }
  return real;
}

Status openFile(std::string_view path) {
  auto real = resolvedFile(path);
  if (!real) return Fail(real.error());
  return start(*real);
}

// What a reveal shows: the checked path with every link resolved, and the
// folder that opens when no file manager selects it there (the path itself
// for a directory).
struct revealTarget {
  std::string real, folder;
};

Result<revealTarget> checkedReveal(std::string_view path) {
  if (!quickopen::ValidateRevealPath(path)) return Fail(Error::New(std::string(kInvalidReveal)));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(quickopen::CleanPath(path), ec);
  if (ec || real.empty()) return Fail(Error::New(std::string(kInvalidReveal)));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Fail(Error::New(std::string(kInvalidReveal)));
  const std::string dir = S_ISDIR(st.st_mode) ? real.string() : real.parent_path().string();
  if (dir.empty() || dir.front() != '/') return Fail(Error::New(std::string(kInvalidReveal)));
  return revealTarget{real.string(), dir};
}

Status openReveal(std::string_view path) {
  auto target = checkedReveal(path);
  if (!target) return Fail(target.error());
  return start(target->folder);
}

// The session bus's address from the environment only: GLib's own lookup
// would start a bus through dbus-launch where none runs.
std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

// True once a file manager on the session bus took the file's URI.
bool showItems(const std::string& real, std::chrono::milliseconds limit) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return false;
  gchar* uri = g_filename_to_uri(real.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  // A connection of this call's own: the process's shared one would end
  // the process when the bus goes away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  bool shown = false;
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(std::max<int64_t>(1, limit.count())), nullptr, nullptr);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_free(uri);
  return shown;
}

// The local path of a "file:" link: no host or "localhost", an absolute
// percent-decoded path, no query or fragment.
std::optional<std::string> fileURIPath(const urlparse::Url& u) {
  if (!u.opaque.empty() || !u.query.empty() || !u.fragment.empty() || !u.userinfo.empty() || !u.port.empty()) {
    return std::nullopt;
  }
  if (!u.host.empty() && u.Hostname() != "localhost") return std::nullopt;
  auto path = encoding::PercentDecode(u.path);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

Status openURI(std::string_view uri) {
  auto u = urlparse::Parse(uri);
  if (u && u->scheme == "file") {
    auto path = fileURIPath(*u);
    if (!path) return refuse(kInvalidURI);
    return openFile(*path);
  }
  if (!quickopen::ValidateURI(uri)) return refuse(kInvalidURI);
  return start(std::string(uri));
}

}  // namespace

Status ExecuteOpenEffect(std::string_view target, std::string_view value) {
  if (target == "uri") return openURI(value);
  if (target == "file") return openFile(value);
  if (target == "reveal") return openReveal(value);
  return refuse(kUnknownTarget);
}

Status RevealInFileManager(std::string_view path, std::chrono::milliseconds limit) {
  auto target = checkedReveal(path);
  if (!target) return Fail(target.error());
  if (showItems(target->real, limit)) return Ok();
  return start(target->folder);
}

Status ExecuteActionOutput(const api::ActionOutput* output) {
  if (!output) return Ok();
  if (output->host_open) return ExecuteOpenEffect(output->host_open->target, output->host_open->value);
  if (output->effect && output->effect->is_object()) {
    const api::Json& e = *output->effect;
    auto kind = e.find("kind");
    if (kind != e.end() && kind->is_string() && kind->get<std::string>() == "open_url") {
      auto url = e.find("url");
      const std::string link = url != e.end() && url->is_string() ? url->get<std::string>() : std::string();
      return ExecuteOpenEffect("uri", link);
    }
  }
  return Ok();
}

}  // namespace kivo::cue
