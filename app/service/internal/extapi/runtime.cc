/*
 * Turns a listen address into a running HTTP server whose requests are checked against a token
 * file. Start builds the parts in the order they depend on each other, and Stop takes them down so
 * that no thread outlives what it uses. A request passes Serve, then the handler, which calls back
 * into Authenticate. The lock mu_ covers the closed flag, the accepted token and that token's
 * revocation signal, so a caller gets a verdict together with the signal that belongs to it. The
 * watch thread, Adopt and Rotate change the token through the same SetTokenLocked.
 */
#include "app/service/internal/extapi/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "app/service/internal/exttoken/token_file.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/dir_events.h"
#include "internal/textutil/number.h"

namespace kivo::extapi {
namespace {

struct Address {
  std::string host, port;
  bool wildcard = false;
};

// Splits "host:port" or "[host]:port" and accepts just four hosts. For "[::1]:8080" the "]:" is at
// position 4, giving host "::1" and port "8080".
Result<Address> ParseListen(std::string_view listen) {
  auto invalid = [] { return Fail(Error::New("invalid external API listener")); };
  Address a;
  std::string_view host, port;
  if (!listen.empty() && listen.front() == '[') {
    size_t close = listen.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    // An IPv6 address needs brackets: "::1:80" would split into "::1" and "80", but the split is
    // ambiguous, so it is refused.
    if (host.find(':') != std::string_view::npos) return invalid();
  }
  auto n = textutil::ParseInt<int>(port);
  if (!n || *n < 0 || *n > 65535) {
    return invalid();
  }
  if (host != "127.0.0.1" && host != "::1" && host != "localhost" && host != "0.0.0.0") {
    return invalid();
  }
  a.wildcard = host == "0.0.0.0";
  // The address is later parsed by inet_pton, which resolves no names, so "localhost" is replaced
  // by its IPv4 loopback address.
  a.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  a.port = std::string(port);
  return a;
}

// Returns a listening descriptor that the caller must close, and stores the real port in
// bound_port. It expects an Address from ParseListen: std::stoi would throw on a port that is not
// a number.
Result<int> ListenTcp(const Address& a, int* bound_port) {
  auto fail = [] { return Fail(Error::New("cannot bind external API listener")); };
  bool v6 = a.host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail();
  // Lets a restarted service bind again while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  int port = std::stoi(a.port);
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, a.host.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, a.host.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return fail();
  }
  // getsockname reads len as the buffer size, so it is set back to the full storage. The call is
  // what reveals the port the system chose when 0 was asked for.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

// staging_ is built from the member dir_, since the parameter has been moved from by then. This
// depends on dir_ being declared before staging_ in the class.
ExternalRuntime::ExternalRuntime(localconfig::ExternalAPI config, std::string dir, Backend& backend,
                                 Options opts)
    : config_(std::move(config)),
      dir_(std::move(dir)),
      staging_(dir_ + "/" + std::string(kStagingName)),
      backend_(backend),
      opts_(std::move(opts)) {}

// Until the server is built, a failing step must close the listening descriptor by hand through
// close_fd. The address is checked first, so a bad one fails before a socket or file is touched.
Result<std::unique_ptr<ExternalRuntime>> ExternalRuntime::Start(
    const localconfig::ExternalAPI& section, const std::string& data_dir, Backend& backend,
    Options opts) {
  auto addr = ParseListen(section.listen);
  if (!addr) return Fail(addr.error());
  // The constructor is private, so std::make_unique can't be used here.
  std::unique_ptr<ExternalRuntime> rt(new ExternalRuntime(section, data_dir, backend, opts));
  auto fd = ListenTcp(*addr, &rt->port_);
  if (!fd) return Fail(fd.error());
  auto close_fd = [&] { ::close(*fd); };
  // The watch starts before the token is read, so a change between the two steps is queued and not
  // lost. It covers the directory because a file replaced by rename or deleted and made again is a
  // new file, which a watch on the old one would miss.
  auto events = fsutil::DirEvents::Open();
  if (!events || !(*events)->Add(data_dir, IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                               IN_ATTRIB | IN_CLOSE_WRITE)) {
    close_fd();
    return Fail(Error::New("cannot watch external API token"));
  }
  rt->events_ = std::move(*events);
  auto token = exttoken::Update(data_dir, false);
  if (!token) {
    close_fd();
    return Fail(token.error());
  }
  if (!exttoken::CreateStaging(rt->staging_)) {
    close_fd();
    return Fail(Error::New("cannot prepare external API staging"));
  }
  {
    base::MutexLock l(rt->mu_);
    rt->token_ = *token;
    rt->revoked_ = Revocation::Make();
  }
  if (addr->wildcard) {
    rt->warning_ =
        "external API listens on all interfaces: its bearer token and clipboard content travel "
        "unencrypted over the network";
  }
  ExternalRuntime* self = rt.get();
  HandlerOptions ho;
  ho.clock = opts.clock;
  // Port 0 asks the system for one; clients name the port it gave.
  std::string port_text = addr->port == "0" ? std::to_string(rt->port_) : addr->port;
  rt->handler_ = std::make_unique<Handler>(
      backend, rt->staging_, port_text, section.allow_read, section.allow_write,
      [self](std::string_view t) { return self->Authenticate(t); }, ho);
  rt->handler_->SetAllowAnyHost(addr->wildcard);
  server::HttpServerOptions so;
  so.header_timeout = std::chrono::seconds(5);
  so.idle_timeout = std::chrono::seconds(15);
  so.max_header_bytes = 16384;
  so.clock = opts.clock;
  so.base = opts.base;
  rt->server_ = std::make_unique<server::HttpServer>(
      *fd, [self](server::Request& q, server::ResponseWriter& w) { self->Serve(q, w); }, so);
  // The thread uses events_, mu_ and the token, so it starts after these are set.
  rt->watcher_ = std::thread([self] { base::NameThread("extapi-watch"); self->WatchLoop(); });
  rt->server_->Start();
  return rt;
}

ExternalRuntime::~ExternalRuntime() { Stop(); }

void ExternalRuntime::Serve(server::Request& req, server::ResponseWriter& w) {
  {
    base::MutexLock l(mu_);
    if (closed_) {
      // Stopping: say so instead of an empty success.
      return FailWith(w, 503, "unavailable");
    }
    // The lock is released before the handler runs, because the handler's authentication callback
    // takes mu_ itself.
    ++in_flight_;
  }
  handler_->Serve(req, w);
  --in_flight_;
}

// Setting the same token again changes nothing, so a file event that follows Rotate or Adopt
// doesn't end streams opened with the new token. On a real change the old signal fires before a
// fresh one replaces it; streams hold the old one.
void ExternalRuntime::SetTokenLocked(const std::string& token) {
  if (token == token_) return;
  token_ = token;
  if (revoked_) revoked_->fire();
  revoked_ = Revocation::Make();
}

// A missing or invalid file becomes the empty token, which revokes the previous one and which
// Authenticate never accepts.
void ExternalRuntime::ReloadLocked() {
  auto t = exttoken::Read(dir_);
  SetTokenLocked(t ? *t : std::string());
}

AuthResult ExternalRuntime::Authenticate(std::string_view presented) {
  base::MutexLock l(mu_);
  if (closed_) return {};
  ReloadLocked();
  // The empty check comes first: without it, an empty bearer value would match the empty token
  // left by a deleted file.
  bool ok = !token_.empty() && presented.size() == token_.size() &&
            cryptoutil::ConstantTimeEqual(presented, token_);
  return {revoked_, ok};
}

void ExternalRuntime::Adopt(const std::string& token) {
  base::MutexLock l(mu_);
  if (!closed_) SetTokenLocked(token);
}

// The lock is held from writing the file to taking the token, so no request is judged in between.
// If the update fails, the token in memory stays until the next reload. After Stop the file is
// still rotated, but memory is left alone.
Result<std::string> ExternalRuntime::Rotate() {
  base::MutexLock l(mu_);
  auto t = exttoken::Update(dir_, true);
  if (t && !closed_) SetTokenLocked(*t);
  return t;
}

// Runs on the watch thread until Wake or a failure. After a failure, changes are still noticed by
// the next request, as Authenticate reloads the file itself.
void ExternalRuntime::WatchLoop() {
  for (;;) {
    auto got = events_->Wait(exttoken::kFileName);
    if (got == fsutil::DirEvents::Got::kWoken || got == fsutil::DirEvents::Got::kFailed) return;
    if (got == fsutil::DirEvents::Got::kMatch) {
      base::MutexLock l(mu_);
      if (!closed_) ReloadLocked();
    }
  }
}

// A second call returns at once, so the destructor may follow an explicit Stop. The closed flag is
// set first, which makes Serve refuse new requests, and firing the signal ends open streams that
// Close would otherwise wait for.
void ExternalRuntime::Stop() {
  if (stopped_.exchange(true)) return;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    if (revoked_) revoked_->fire();
  }
  if (opts_.stopping_hook) opts_.stopping_hook();
  // The join happens without mu_, since the thread may need that lock to finish. events_ is
  // destroyed only after the join because WatchLoop still reads it. A Start that failed early has
  // no thread to join.
  if (watcher_.joinable()) {
    events_->Wake();
    watcher_.join();
  }
  events_.reset();
  if (server_) server_->Close();  // waits for every connection, requests included
  std::error_code ec;
  // The staging directory goes last, once no request can still be using it. The error code
  // overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(staging_, ec);
}

}  // namespace kivo::extapi
