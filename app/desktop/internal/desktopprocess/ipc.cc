/*
 * Acquire takes a role's lock, binds its socket and starts connection threads that accept, serve
 * one request and come back for more. Call and Probe share CallOnce, which dials that socket,
 * verifies the peer, sends one message, reads one back and compares the identity in it with its
 * own and the verified pid. The lock decides who owns a role, not the socket, so only the lock's
 * holder may remove a leftover socket file. An Owner shuts down in a fixed order: listener,
 * context, threads, descriptor, then lock.
 */
#include "app/desktop/internal/desktopprocess/ipc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/desktop/internal/desktopprocess/executable.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/base/thread_name.h"

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kIoDeadline = 30s;
constexpr auto kPoll = 50ms;
constexpr auto kOwnerWait = 5s;
constexpr int kMaxConnectionThreads = 32;
// Threads kept waiting for a connection once the rush is over.
constexpr int kWaitingThreads = 2;
// How many private fall-back socket directories are tried in /tmp when
// earlier ones were taken by someone else.
constexpr int kSocketDirCandidates = 16;

// The peer ended the exchange before its line was complete.
constexpr ErrorKind kUnexpectedEof{"unexpected EOF"};

Error InvalidRole() { return Error::New("invalid desktop role"); }

// Trailing zeros of the fraction are dropped, and a whole second has none: 1.5 s after the epoch
// gives "1970-01-01T00:00:01.5Z", 2 s gives "1970-01-01T00:00:02Z".
std::string Rfc3339NanoUtc(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Integer division rounds toward zero, so a time before the epoch leaves a negative remainder:
  // -0.5 s gives secs 0 and frac -500000000, corrected here to secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A nonzero fraction has a digit other than 0, so the trimming stops before it reaches the
  // point: 250000000 becomes ".250000000", then ".25".
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs_ = f;
    while (fs_.back() == '0') fs_.pop_back();
    out += fs_;
  }
  return out + "Z";
}

// Not following a link at the final component; used on paths we made.
Status CheckPrivate(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(fsutil::ErrnoError("lstat " + path, errno));
  // Any permission bit for group or others refuses the directory: 0700 passes, 0711 leaves 011 and
  // fails. A symlink fails S_ISDIR because lstat describes the link itself.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return Fail(Error::New("desktop runtime directory must be private and not a symlink"));
  }
  // The mode alone proves nothing about the owner: another user's 0700 directory gets past the
  // test above.
  if (st.st_uid != ::geteuid()) return Fail(Error::New("desktop runtime directory belongs to another user"));
  return Ok();
}

std::vector<std::string> SocketDirCandidates() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative XDG_RUNTIME_DIR is ignored. An absolute one gives a single candidate, so
  // there is no fall-back to /tmp if that directory turns out unusable.
  if (xdg != nullptr && xdg[0] == '/') return {std::string(xdg) + "/kivo-desktop"};
  std::string base = "/tmp/kivo-desktop-" + std::to_string(::getuid());
  std::vector<std::string> out{base};
  // For uid 1000 the list is /tmp/kivo-desktop-1000, then -1 to -15 appended to it. Owners and
  // callers must walk the same list in the same order, or they would not meet at one socket.
  for (int i = 1; i < kSocketDirCandidates; ++i) out.push_back(base + "-" + std::to_string(i));
  return out;
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating zero copied below needs the last byte of
  // sun_path.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::New("desktop role socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The connected descriptor belongs to the caller, who must close it.
Result<int> Dial(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fsutil::ErrnoError("socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fsutil::ErrnoError("dial unix " + path, err));
  }
  return fd;
}

// The limit holds for each send or recv by itself, not for the exchange as a whole.
void SetIoDeadline(int fd, std::chrono::nanoseconds d) {
  // A zero timeval would mean no limit at all, and a deadline already past gives a negative
  // duration; both become 1 ms, so the next blocking call gives up almost at once.
  if (d < 1ms) d = 1ms;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the whole process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::ErrnoError("write", errno));
    }
    // send may accept only part of the data, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// One message up to its line feed, at most `max` bytes before it.
Result<std::string> ReadLine(int fd, size_t max) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket's receive time limit ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Fail(WrapKind(runtime::kDeadlineExceeded, "desktop role did not answer in time"));
      }
      return Fail(fsutil::ErrnoError("read", errno));
    }
    if (n == 0) {
      // Nothing received at all gets its own kind, so that IsPeerClosed can tell a connection
      // closed unanswered from a bad message.
      if (buf.empty()) return Fail(kUnexpectedEof);
      return buf;  // a last line without its line feed
    }
    buf.append(chunk, static_cast<size_t>(n));
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      // The last chunk can carry the buffer past the limit, so the line's own length is what
      // counts: with max 10, ten bytes and a line feed pass, eleven do not. Bytes after the line
      // feed are dropped, as a connection carries one message each way.
      if (nl > max) break;
      buf.resize(nl);
      return buf;
    }
    // Checked after each chunk, so a peer that never sends a line feed makes the buffer grow to at
    // most max plus one chunk.
    if (buf.size() > max) break;
  }
  return Fail(Error::New("desktop IPC message too large"));
}

// Tells a connection the other side ended from other failures; Probe retries on the former. A
// receive timeout is not among them and so ends a probe.
bool IsPeerClosed(const Error& e) {
  if (e.Is(kUnexpectedEof)) return true;
  int err = fsutil::ErrnoOf(e);
  return err == ECONNRESET || err == EPIPE || err == EBADF || err == ENOTCONN;
}

using Fd = fsutil::UniqueFd;

// The caller must hold the role's lock: that is what makes it right to treat a socket file nobody
// answers on as a leftover. The returned descriptor is the caller's to close.
Result<int> Listen(const std::string& runtime_dir, const std::string& role, std::string& path_out) {
  auto path = internal::Endpoint(runtime_dir, role, /*create=*/true);
  if (!path) return Fail(path.error());
  // We hold the lock, so no proper owner can be listening. Whoever answers here is left alone
  // instead of having its socket removed.
  if (auto live = Dial(*path); live) {
    ::close(*live);
    return Fail(Error::New("unrecognized live desktop role listener"));
  }
  struct stat st;
  if (::lstat(path->c_str(), &st) == 0) {
    // Only a socket is ever removed; a file of another kind at this path stays and fails the call.
    if (!S_ISSOCK(st.st_mode)) return Fail(Error::New("desktop role endpoint is not a socket"));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(fsutil::ErrnoError("remove " + *path, errno));
    }
  } else if (errno != ENOENT) {
    return Fail(fsutil::ErrnoError("lstat " + *path, errno));
  }
  auto addr = Address(*path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fsutil::ErrnoError("listen desktop role: socket", errno).Wrap("listen desktop role"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::listen(fd, 64) != 0) {
    Error e = fsutil::ErrnoError("listen unix " + *path, errno).Wrap("listen desktop role");
    ::close(fd);
    return Fail(e);
  }
  // bind creates the file with a mode that depends on the umask. Until this narrows it, the
  // private parent directory keeps other users out.
  if (::chmod(path->c_str(), 0600) != 0) {
    Error e = fsutil::ErrnoError("chmod " + *path, errno);
    ::close(fd);
    ::unlink(path->c_str());
    return Fail(e);
  }
  // Set only on success, so after a failure the Owner still has listen_fd_ at -1 and its
  // destructor just releases the lock.
  path_out = *path;
  return fd;
}

struct CallOutcome {
  Status status;
  // True once the peer passed VerifyPeer. Probe needs it to know that a dropped connection came
  // from a real owner and is worth another try.
  bool reached = false;
};

// One complete exchange without retry. Every return before `reached` is set means that no byte of
// the request was sent.
CallOutcome CallOnce(const runtime::Context& ctx, const std::string& profile, const std::string& role,
                     const std::string& command, const std::optional<nlohmann::json>& payload,
                     nlohmann::ordered_json* result) {
  CallOutcome out;
  auto me = internal::Identity(profile, role);
  if (!me) return {Fail(me.error())};
  std::string rdir = internal::RuntimeDir(me->profile);
  if (auto s = internal::PrivateDir(rdir); !s) return {Fail(s.error())};
  // A caller leaves a missing socket directory missing; the dial then fails and reads as an absent
  // owner.
  auto path = internal::Endpoint(rdir, role, /*create=*/false);
  if (!path) return {Fail(path.error())};
  auto fd_or = Dial(*path);
  // Any failed dial, whether the file is missing or nobody listens, becomes kErrUnavailable.
  // Acquire relies on this kind to go on waiting for the lock.
  if (!fd_or) return {Fail(WrapKind(kErrUnavailable, fd_or.error().Text()))};
  Fd fd(*fd_or);
  // A caller that set its own deadline waits for the answer until then: a
  // launcher that gives a loaded start 45 s must not be cut at the default.
  std::chrono::nanoseconds limit = kIoDeadline;
  // With 45 s left on the context the limit is 45 s, not the default 30 s. A deadline already past
  // gives a negative value, which SetIoDeadline raises.
  if (auto dl = ctx.Deadline()) limit = *dl - ctx.clock().Now();
  SetIoDeadline(fd.get(), limit);
  // Shutting the socket wakes a send or recv that blocks when the context ends. Declared after
  // `fd`, the registration is destroyed before the descriptor is closed, so keep this order.
  auto on_done = ctx.OnDone([raw = fd.get()] { ::shutdown(raw, SHUT_RDWR); });
  auto peer_pid = VerifyPeer(fd.get(), Side::kCaller, me->binary_path, me->binary_sha256);
  if (!peer_pid) return {Fail(peer_pid.error())};
  out.reached = true;
  Request req{*me, command, payload.value_or(nullptr)};
  // Measured on the encoded JSON, quotes and escapes included, and before anything is written.
  if (jsonutil::Dump(req.payload).size() > kMaxPayloadBytes) {
    out.status = Fail(Error::New("desktop IPC payload too large"));
    return out;
  }
  if (auto w = WriteAll(fd.get(), EncodeRequest(req)); !w) {
    // A context that ended shuts the connection: its end is the reason,
    // not the broken pipe that follows.
    out.status = Fail(ctx.Done() ? *ctx.Err() : w.error());
    return out;
  }
  auto line = ReadLine(fd.get(), kMaxMessageBytes);
  if (!line) {
    out.status = Fail(ctx.Done() ? *ctx.Err() : line.error());
    return out;
  }
  auto resp = DecodeResponse(*line);
  if (!resp) {
    out.status = Fail(resp.error());
    return out;
  }
  // The pid must be the one VerifyPeer found on this connection. started_at is left out, since the
  // owner's differs from the one just made for this call.
  const Info& owner = resp->identity;
  bool same_but_hash = owner.role == me->role && owner.profile == me->profile &&
                       owner.binary_path == me->binary_path && owner.pid == *peer_pid;
  if (!same_but_hash) {
    return {Fail(Error::New("desktop IPC owner identity mismatch")), false};
  }
  // Reported apart from the mismatch above: same role, profile, path and process, but another
  // build's hash, so callers can recognize an owner from a previous build.
  if (owner.binary_sha256 != me->binary_sha256) {
    return {Fail(WrapKind(kErrPreviousBuild, "desktop IPC owner build mismatch")), false};
  }
  // Only the "unavailable" code brings an error kind across the connection; other handler errors
  // arrive as plain text.
  if (!resp->error.empty()) {
    out.status = resp->error_code == "unavailable" ? Fail(WrapKind(kErrUnavailable, resp->error))
                                                   : Fail(Error::New(resp->error));
    return out;
  }
  // When the answer holds no result, the caller's variable keeps its old value.
  if (result != nullptr && resp->result) *result = std::move(*resp->result);
  return out;
}

}  // namespace

bool ValidRole(const std::string& role) {
  return role == kRoleHelper || role == kRoleGui || role == kRoleQuickPanel || role == kRoleCue ||
         role == kRoleStack || role == kRoleUpdate;
}

// The action is skipped when the reply was not delivered; an empty action is allowed.
HandlerReply ReplyAfter(std::optional<nlohmann::ordered_json> value, std::function<void()> action) {
  return HandlerReply{std::move(value), [action = std::move(action)](bool delivered) {
                        if (delivered && action) action();
                      }};
}

// Unlike with ReplyAfter, the completion also runs after a failed write, with false, so it can
// undo or release what the handler prepared.
HandlerReply ReplyWithCompletion(std::optional<nlohmann::ordered_json> value,
                                 std::function<void(bool delivered)> completion) {
  return HandlerReply{std::move(value), std::move(completion)};
}

namespace internal {

// Resolves links and relative parts so that every spelling of a profile leads to the same lock and
// the same socket name. The profile must exist, or this fails.
Result<std::string> CanonicalProfile(const std::string& profile) {
  std::error_code ec;
  fs::path abs = fs::absolute(profile, ec);
  if (ec) return Fail(fsutil::ErrnoError("absolute " + profile, ec.value()));
  fs::path canon = fs::canonical(abs, ec);
  if (ec) return Fail(fsutil::ErrnoError("resolve " + abs.string(), ec.value()));
  return canon.string();
}

std::string RuntimeDir(const std::string& canonical_profile) {
  return (fs::path(canonical_profile) / "desktop-runtime").string();
}

// An existing directory is accepted only if CheckPrivate passes it; its mode is never changed, so
// a public one stays public and is refused.
Status PrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fsutil::ErrnoError("mkdir " + path, errno));
  }
  return CheckPrivate(path);
}

Result<std::string> PickSocketDir(const std::vector<std::string>& candidates, bool create) {
  std::optional<Error> last;
  for (const std::string& dir : candidates) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      // Only a missing directory is a normal case; any other lstat failure ends the search instead
      // of moving on to the next candidate.
      if (errno != ENOENT) return Fail(fsutil::ErrnoError("lstat " + dir, errno));
      // The first missing candidate is also the one an owner would create. If the base name is
      // taken by another user and "-1" is missing, both sides settle on "-1".
      if (!create) return dir;  // nobody listens there yet
      // Someone may create the directory between lstat and mkdir; PrivateDir checks what is there
      // afterwards, and a foreign one sends the search on.
      if (auto s = PrivateDir(dir); !s) {
        last = s.error();
        continue;
      }
      return dir;
    }
    if (auto s = CheckPrivate(dir); !s) {
      last = s.error();
      continue;  // someone else's, or open to others: never ours to use
    }
    return dir;
  }
  // Reached without an error only for an empty candidate list.
  if (!last) return Fail(Error::New("no desktop socket directory"));
  return Fail(*last);
}

Result<std::string> Endpoint(const std::string& runtime_dir, const std::string& role, bool create) {
  // "tray" has an endpoint and an identity, so it can be called, but Acquire refuses it as a role
  // to hold.
  if (!ValidRole(role) && role != "tray") return Fail(InvalidRole());
  auto dir = PickSocketDir(SocketDirCandidates(), create);
  if (!dir) return Fail(dir.error());
  // The hash keeps profiles that share the directory apart, and its fixed 32 digits keep a long
  // profile path from overflowing the socket address.
  return *dir + "/" + cryptoutil::Sha256Hex(runtime_dir).substr(0, 32) + "-" + role + ".sock";
}

// The helper locks "tray.lock", so it and anything else that locks that file exclude each other.
std::string LockFileName(const std::string& role) {
  return role == kRoleHelper ? "tray.lock" : role + ".lock";
}

// started_at is the moment of this call. Acquire keeps the record it made, so an owner reports one
// constant start time.
Result<Info> Identity(const std::string& profile, const std::string& role) {
  if (!ValidRole(role) && role != "tray") return Fail(InvalidRole());
  auto canon = CanonicalProfile(profile);
  if (!canon) return Fail(canon.error());
  auto self = SelfExecutable();
  if (!self) return Fail(self.error());
  return Info{role, ::getpid(), Rfc3339NanoUtc(std::chrono::system_clock::now()), *canon, self->path,
              self->sha256};
}

// flock belongs to the open file, not the process, so a second Lock in the same process is refused
// as well. The file stays after Unlock: removing it would let two processes hold locks on
// different files of the same name. O_CLOEXEC keeps a program started by exec from inheriting the
// lock.
Result<int> Lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("open " + path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(kErrAlreadyRunning);
    return Fail(fsutil::ErrnoError("lock " + path, err));
  }
  return fd;
}

void Unlock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace internal

Result<std::unique_ptr<Owner>> Acquire(const runtime::Context& ctx, const std::string& profile,
                                       const std::string& role, Handler handler) {
  if (!ValidRole(role)) return Fail(InvalidRole());
  auto info = internal::Identity(profile, role);
  if (!info) return Fail(info.error());
  std::string rdir = internal::RuntimeDir(info->profile);
  if (auto s = internal::PrivateDir(rdir); !s) return Fail(s.error());
  const std::string lock_path = rdir + "/" + internal::LockFileName(role);
  auto lock = internal::Lock(lock_path);
  if (!lock) {
    if (!lock.error().Is(kErrAlreadyRunning)) return Fail(lock.error());
    // The lock is held: wait until its owner answers, so the caller that
    // gets kErrAlreadyRunning may command it at once. An owner on its way
    // out (its socket already gone, the lock not yet let go: a retired
    // window of a replaced build) never answers again; the role is ours
    // as soon as its lock is free.
    auto [wctx, wcancel] = runtime::Context::WithTimeout(ctx, kOwnerWait);
    std::optional<Error> outcome;
    for (;;) {
      auto probed = Probe(wctx, profile, role);
      if (probed) {
        outcome = Error::Of(kErrAlreadyRunning);
        break;
      }
      // kErrUnavailable means nobody listens, so the lock is worth another try. Other errors, such
      // as an owner of another build, end the wait at once. Once wctx has ended the probe's error
      // says little, so the lock gets a last try and the context's error is reported below.
      if (!probed.error().Is(kErrUnavailable) && !wctx.Done()) {
        outcome = probed.error();
        break;
      }
      lock = internal::Lock(lock_path);
      if (lock) break;
      if (!lock.error().Is(kErrAlreadyRunning)) {
        outcome = lock.error();
        break;
      }
      // True when the context ended during the pause, either by the caller's doing or because
      // kOwnerWait ran out.
      if (wctx.WaitFor(kPoll)) {
        outcome = *wctx.Err();
        break;
      }
    }
    wcancel();
    if (outcome) return Fail(*outcome);
  }
  // From here the Owner holds the lock, and each failing return releases it through the
  // destructor.
  std::unique_ptr<Owner> owner(new Owner);
  owner->lock_fd_ = *lock;
  auto fd = Listen(rdir, role, owner->socket_path_);
  if (!fd) return Fail(fd.error());  // ~Owner releases the lock
  owner->listen_fd_ = *fd;
  owner->info_ = *info;
  owner->handler_ = std::move(handler);
  auto [sctx, cancel] = runtime::Context::WithCancel(ctx);
  owner->ctx_ = sctx;
  owner->cancel_ = cancel;
  Owner* raw = owner.get();
  // The callback uses listen_fd_ and socket_path_, so both must be set before it is registered.
  // The raw pointer stays good when the unique_ptr moves; Close drops the registration.
  owner->stop_listener_ = sctx.OnDone([raw] { raw->CloseListener(); });
  {
    // Started last, because Work reads the fields set above without a lock.
    base::MutexLock l(raw->pool_mu_);
    raw->AddWorker();
  }
  return owner;
}

Owner::~Owner() {
  // Listen never succeeded, so there are no threads or socket file to clean up.
  if (listen_fd_ < 0) {
    internal::Unlock(lock_fd_);  // a failed Acquire
    return;
  }
  (void)Close();
}

void Owner::CloseListener() {
  // Both the end of the context and Close come here, possibly at once; the exchange lets only the
  // first one through.
  if (listener_closed_.exchange(true)) return;
  // Wakes every thread in accept; the descriptor is closed once all left.
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::unlink(socket_path_.c_str());
}

Status Owner::Close() {
  if (closed_) return Ok();
  // Also makes the destructor's Close do nothing after an explicit one.
  closed_ = true;
  stop_listener_ = {};
  CloseListener();
  // Ends ctx_, which shuts every open connection through the registration in Serve, so blocked
  // reads return. A running handler is waited for, and should watch its context to end early.
  cancel_();
  workers_.Wait();
  Status result = Ok();
  // Closed only after all threads have left; otherwise the number could be reused while one of
  // them still passes it to accept.
  if (::close(listen_fd_) != 0) result = Fail(fsutil::ErrnoError("close listener", errno));
  // Released last, so the next holder finds no thread of this Owner still serving.
  internal::Unlock(lock_fd_);
  lock_fd_ = -1;
  return result;
}

// Counts the thread as waiting before it runs, so that others deciding under pool_mu_ do not start
// one too many. workers_.Add likewise comes before the start, or Wait could miss the thread.
void Owner::AddWorker() {
  ++threads_;
  ++waiting_;
  workers_.Add();
  std::thread([this] {
    base::NameThread("role-command");
    Work();
  }).detach();
}

void Owner::Work() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::MutexLock l(pool_mu_);
      // This thread was counted as waiting in accept, so it leaves both counts.
      --waiting_;
      --threads_;
      break;  // the listener was shut
    }
    {
      // A long command (a start that waits 30 s) must not hold up the
      // next caller: someone else waits in accept meanwhile.
      base::MutexLock l(pool_mu_);
      --waiting_;
      // With one thread in all, taking a connection brings waiting_ from 1 to 0 and a second
      // thread is started. At the limit none is added, and callers queue until a thread returns.
      if (waiting_ == 0 && threads_ < kMaxConnectionThreads && !listener_closed_.load()) AddWorker();
    }
    Serve(fd);
    ::close(fd);
    base::MutexLock l(pool_mu_);
    // This thread is not in waiting_ while it serves. If two others already wait it ends;
    // otherwise it counts itself in again and returns to accept.
    if (waiting_ >= kWaitingThreads) {
      --threads_;
      break;
    }
    ++waiting_;
  }
  // Must stay the last step, after the lock is released: once the count reaches zero, Close may
  // return and the Owner be destroyed.
  workers_.Done();
}

void Owner::Serve(int fd) {
  SetIoDeadline(fd, kIoDeadline);
  auto on_done = ctx_.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  auto peer_pid = VerifyPeer(fd, Side::kOwner, info_.binary_path, info_.binary_sha256);
  // A peer that fails the check, or a message that cannot be read or decoded, gets no answer; the
  // caller just sees the connection close.
  if (!peer_pid) return;
  auto line = ReadLine(fd, kMaxMessageBytes);
  if (!line) return;
  auto req = DecodeRequest(*line);
  if (!req) return;
  Response resp;
  resp.identity = info_;
  std::function<void(bool)> completion;
  // The identity sent must match ours and name the process found on this connection, so a request
  // cannot carry another process's pid.
  if (!SameIdentity(req->identity, info_) || req->identity.pid != *peer_pid) {
    resp.error = "desktop IPC identity mismatch";
  } else if (req->command == "__probe") {
    resp.result = InfoToJson(info_);
  } else if (!handler_) {
    resp.error = "desktop role command unavailable";
  } else {
    auto r = handler_(ctx_, req->command, req->payload);
    if (!r) {
      resp.error = r.error().Text();
      if (r.error().Is(kErrUnavailable)) resp.error_code = "unavailable";
    } else {
      completion = std::move(r->after);
      resp.result = r->value.value_or(nullptr);
    }
  }
  // Success means the kernel took all the bytes, not that the caller has read them.
  bool written = WriteAll(fd, EncodeResponse(resp)).has_value();
  if (completion) {
    bool delivered = written && resp.error.empty();
    // A thread of its own, outside workers_, lets the completion close the Owner: on a connection
    // thread Close would wait for itself. It may outlive the Owner, so it captures nothing of it.
    std::thread([completion = std::move(completion), delivered] {
      base::NameThread("role-complete");
      completion(delivered);
    }).detach();
  }
}

// Never retried: after a broken connection the caller cannot know whether the command already ran.
Status Call(const runtime::Context& ctx, const std::string& profile, const std::string& role,
            const std::string& command, const std::optional<nlohmann::json>& payload, nlohmann::ordered_json* result) {
  return CallOnce(ctx, profile, role, command, payload, result).status;
}

Result<Info> Probe(const runtime::Context& ctx, const std::string& profile, const std::string& role) {
  for (;;) {
    nlohmann::ordered_json raw;
    CallOutcome o = CallOnce(ctx, profile, role, "__probe", std::nullopt, &raw);
    if (o.status) return InfoFromJson(nlohmann::json(raw));
    // Asking again is harmless because a probe changes nothing. Only a verified owner that dropped
    // the connection is retried, every 10 ms until the context ends; a failed dial returns at
    // once.
    if (o.reached && !ctx.Done() && IsPeerClosed(o.status.error())) {
      if (ctx.WaitFor(10ms)) return Fail(*ctx.Err());
      continue;
    }
    return Fail(o.status.error());
  }
}

}  // namespace kivo::desktopprocess
