#include "nettrell/remote/ssh_server.h"

// libssh 0.10 marks its message accessors deprecated in favour of the
// callback interface; the message loop below is the simpler fit for one
// blocking session per thread.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "nettrell/remote/conn_fd.h"
#include "nettrell/remote/sftp_rooted.h"

namespace kivo::nettrell {

namespace {

using Logf = std::function<void(const std::string&)>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view NextToken(std::string_view& s) {
  s = Trim(s);
  size_t end = s.find_first_of(" \t");
  std::string_view tok = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  return tok;
}

bool IsKeyType(std::string_view t) {
  return ssh_key_type_from_name(std::string(t).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

}  // namespace

Result<std::set<std::string>> ParseSSHAuthorizedKeys(const std::vector<std::string>& entries) {
  std::set<std::string> keys;
  for (size_t e = 0; e < entries.size(); ++e) {
    std::string_view text = entries[e];
    size_t line_no = 0;
    while (!text.empty()) {
      ++line_no;
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = Trim(line);
      if (line.empty() || line.starts_with('#')) continue;
      auto fail = [&](std::string_view why) {
        return Fail(Error::New(fmt::format("authorized keys entry {}, line {}: {}", e + 1, line_no, why)));
      };
      std::string_view rest = line;
      std::string_view type = NextToken(rest);
      if (!IsKeyType(type)) {
        // "options type key": anything before a key type is an option.
        std::string_view probe = rest;
        for (std::string_view t = NextToken(probe); !t.empty(); t = NextToken(probe)) {
          if (IsKeyType(t)) return fail("options are not supported");
        }
        return fail("unknown key type");
      }
      std::string blob(NextToken(rest));
      ssh_key key = nullptr;
      if (blob.empty() ||
          ssh_pki_import_pubkey_base64(blob.c_str(), ssh_key_type_from_name(std::string(type).c_str()), &key) !=
              SSH_OK) {
        return fail("invalid public key");
      }
      KeyPtr owned(key);
      char* canon = nullptr;
      if (ssh_pki_export_pubkey_base64(key, &canon) != SSH_OK) return fail("invalid public key");
      keys.emplace(canon);
      ssh_string_free_char(canon);
    }
  }
  if (keys.empty()) return Fail(Error::New("no SSH public keys found"));
  return keys;
}

std::vector<std::string> PeerEnv(Server& srv, const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto text = [](const TcpEndpoint& ep) {
    char buf[INET6_ADDRSTRLEN] = {};
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ep.addr.data(), kMapped, 12) == 0) {
      inet_ntop(AF_INET, ep.addr.data() + 12, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ep.port);
    }
    inet_ntop(AF_INET6, ep.addr.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ep.port);
  };
  std::vector<std::string> env = {"NETTRELL_REMOTE_ADDR=" + text(remote), "NETTRELL_LOCAL_ADDR=" + text(local)};
  if (auto key = PeerKeyOf(srv, remote)) env.push_back("NETTRELL_PEER_KEY=" + key->String());
  return env;
}

std::optional<NodePublic> PeerKeyOf(Server& srv, const TcpEndpoint& remote) {
  auto lb = srv.Backend();
  if (!lb) return std::nullopt;
  for (const NodeRecord& p : lb->Map().peers) {
    for (const Prefix6& a : p.addresses) {
      if (a.Contains(remote.addr)) return p.key;
    }
  }
  return std::nullopt;
}

namespace {

// Reading or making the host key file, one process-wide.
base::Mutex g_host_key_mu;

Result<std::string> HostKeyDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nettrell/ssh";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return Fail(Error::New("user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config/nettrell/ssh";
}

// The host key's text (OpenSSH private-key form), made on first use.
Result<std::string> LoadHostKey(const std::string& configured) {
  base::MutexLock l(g_host_key_mu);
  auto dir = HostKeyDir(configured);
  if (!dir) return Fail(dir.error());
  if (auto st = fsutil::EnsurePrivateDir(*dir); !st) return Fail(st.error());
  const std::string path = *dir + "/ssh_host_ed25519_key";
  auto text = fsutil::ReadFileNoFollow(path, 64 << 10);
  if (!text) {
    if (fsutil::ErrnoOf(text.error()) != ENOENT) return Fail(text.error());
    ssh_key k = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k) != SSH_OK) return Fail(Error::New("generating host key"));
    KeyPtr owned(k);
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(k, nullptr, nullptr, nullptr, &b64) != SSH_OK) {
      return Fail(Error::New("encoding host key"));
    }
    std::string out(b64);
    ssh_string_free_char(b64);
    if (auto st = fsutil::WriteFileAtomic(path, out, {.mode = 0600}); !st) return Fail(st.error());
    text = std::move(out);
  }
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) {
    return Fail(Error::New("parsing host key: not an SSH private key"));
  }
  ssh_key_free(k);
  return std::move(*text);
}

struct Config {
  SSHOptions opts;
  std::set<std::string> keys;
  std::string host_key;
  Logf logf;
  Server* srv;
};

struct PtyRequest {
  bool wanted = false;
  std::string term;
  int cols = 80, rows = 24, px_w = 0, px_h = 0;
};

// What one session asked for before its shell, command or subsystem.
struct SessionState {
  PtyRequest pty;
  std::vector<std::string> env;  // accepted client entries
};

bool AcceptEnvPair(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return name == "TERM" || name == "LANG" || name.starts_with("LC_");
}

struct Spawn {
  std::vector<std::string> argv, env;
  std::string dir;  // empty: unchanged
};

// Starts `sp` with `fds` as its standard input, output and error output,
// in a session of its own (with fds[0], a terminal, as its controlling
// terminal when `ctty`), default signal handling and no other descriptor
// of the service. The process id, or -1 with errno set.
pid_t StartProcess(const Spawn& sp, const int fds[3], bool ctty) {
  std::vector<char*> argv, envp;
  for (const auto& a : sp.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : sp.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = sp.dir.empty() ? nullptr : sp.dir.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setsid();
    if (ctty) ::ioctl(fds[0], TIOCSCTTY, 0);
    for (int i = 0; i < 3; ++i) {
      if (fds[i] == i) {
        ::fcntl(i, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else {
        ::dup2(fds[i], i);
      }
    }
    ::close_range(3, ~0U, 0);  // no descriptor of the service reaches the command
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (dir != nullptr && ::chdir(dir) != 0) (void)::chdir("/");
    ::execve(argv[0], argv.data(), envp.data());
    static const char kMsg[] = "start: cannot run the program\r\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(127);
  }
  return pid;
}

// Runs `sp` with pipes (or a terminal), copying between it and the
// channel; the process's exit as the channel's exit status or signal.
void RunOnChannel(ssh_session s, ssh_channel ch, const Spawn& sp, const PtyRequest& pty) {
  auto fail = [&](std::string_view what) {
    std::string m = fmt::format("{}: {}\r\n", what, std::strerror(errno));
    ssh_channel_write_stderr(ch, m.data(), static_cast<uint32_t>(m.size()));
    ssh_channel_request_send_exit_status(ch, 1);
  };
  int in_w = -1, out_r = -1, err_r = -1, child_fds[3] = {-1, -1, -1};
  int master = -1, slave = -1;
  if (pty.wanted) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(pty.cols);
    ws.ws_row = static_cast<unsigned short>(pty.rows);
    ws.ws_xpixel = static_cast<unsigned short>(pty.px_w);
    ws.ws_ypixel = static_cast<unsigned short>(pty.px_h);
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail("pty open");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    in_w = ::dup(master);
    ::fcntl(in_w, F_SETFD, FD_CLOEXEC);
    out_r = master;
    child_fds[0] = child_fds[1] = child_fds[2] = slave;
  } else {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("stdin pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("stdout pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) return fail("stderr pipe");
    in_w = in[1], out_r = out[0], err_r = err[0];
    child_fds[0] = in[0], child_fds[1] = out[1], child_fds[2] = err[1];
  }
  pid_t pid = StartProcess(sp, child_fds, pty.wanted);
  const int fork_err = errno;
  if (pty.wanted) {
    ::close(slave);
  } else {
    for (int fd : child_fds) ::close(fd);
  }
  if (pid < 0) {
    errno = fork_err;
    for (int fd : {in_w, out_r, err_r}) if (fd >= 0) ::close(fd);
    return fail("start");
  }
  ::fcntl(in_w, F_SETFL, ::fcntl(in_w, F_GETFL) | O_NONBLOCK);

  // Window changes arrive while the channel is read: each resizes the
  // terminal (pipes have no size, so they are only answered).
  struct Resize {
    ssh_channel ch;
    int master;
  } resize{ch, master};
  ssh_set_message_callback(
      s,
      [](ssh_session, ssh_message m, void* ud) -> int {
        auto* r = static_cast<Resize*>(ud);
        if (ssh_message_type(m) != SSH_REQUEST_CHANNEL ||
            ssh_message_subtype(m) != SSH_CHANNEL_REQUEST_WINDOW_CHANGE ||
            ssh_message_channel_request_channel(m) != r->ch) {
          return 1;  // refused with the default answer
        }
        if (r->master >= 0) {
          struct winsize ws {};
          ws.ws_col = static_cast<unsigned short>(ssh_message_channel_request_pty_width(m));
          ws.ws_row = static_cast<unsigned short>(ssh_message_channel_request_pty_height(m));
          ws.ws_xpixel = static_cast<unsigned short>(ssh_message_channel_request_pty_pxwidth(m));
          ws.ws_ypixel = static_cast<unsigned short>(ssh_message_channel_request_pty_pxheight(m));
          ::ioctl(r->master, TIOCSWINSZ, &ws);
        }
        return 0;  // handled; libssh frees the message either way
      },
      &resize);
  std::string pending;
  std::vector<char> buf(32 << 10);
  bool out_open = true, err_open = err_r >= 0, in_open = true, gone = false;
  const int sess_fd = ssh_get_fd(s);
  while (out_open || err_open) {
    pollfd p[4];
    int n = 0;
    p[n++] = {sess_fd, POLLIN, 0};
    const int out_i = out_open ? n : -1;
    if (out_open) p[n++] = {out_r, POLLIN, 0};
    const int err_i = err_open ? n : -1;
    if (err_open) p[n++] = {err_r, POLLIN, 0};
    if (!pending.empty()) p[n++] = {in_w, POLLOUT, 0};
    ::poll(p, static_cast<nfds_t>(n), 20);
    if (out_i >= 0 && p[out_i].revents != 0) {
      ssize_t r = ::read(out_r, buf.data(), buf.size());
      if (r > 0) {
        ssh_channel_write(ch, buf.data(), static_cast<uint32_t>(r));
      } else if (r == 0 || errno != EINTR) {
        out_open = false;  // EIO from a terminal whose last user left
      }
    }
    if (err_i >= 0 && p[err_i].revents != 0) {
      ssize_t r = ::read(err_r, buf.data(), buf.size());
      if (r > 0) {
        ssh_channel_write_stderr(ch, buf.data(), static_cast<uint32_t>(r));
      } else if (r == 0 || errno != EINTR) {
        err_open = false;
      }
    }
    if (in_open && pending.empty()) {
      int r = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0);
      if (r > 0) pending.assign(buf.data(), static_cast<size_t>(r));
      if (r == SSH_ERROR) gone = true;
    }
    if (!pending.empty()) {
      ssize_t w = ::write(in_w, pending.data(), pending.size());
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending.clear();  // the command stopped reading
    }
    if (in_open && pending.empty() && ssh_channel_is_eof(ch)) {
      in_open = false;
      if (!pty.wanted) {
        ::close(in_w);
        in_w = -1;
      }
    }
    if (gone || ssh_channel_is_closed(ch) || !ssh_is_connected(s)) {
      ::kill(-pid, SIGHUP);
      ::kill(-pid, SIGKILL);
      break;
    }
  }
  ssh_set_message_callback(s, nullptr, nullptr);
  for (int fd : {in_w, out_r, err_r}) if (fd >= 0) ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    ssh_channel_request_send_exit_status(ch, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    ssh_channel_request_send_exit_signal(ch, name ? name : "KILL", 0, "", "");
  } else {
    ssh_channel_request_send_exit_status(ch, 1);
  }
}

void WriteRefusal(ssh_channel ch, std::string_view text) {
  ssh_channel_write_stderr(ch, text.data(), static_cast<uint32_t>(text.size()));
  ssh_channel_request_send_exit_status(ch, 1);
}

// The base environment of every command: the service's own is never passed on.
Result<Spawn> UserSpawn(const SSHOptions& o, const std::optional<std::string>& command) {
  struct passwd pw {}, *res = nullptr;
  std::vector<char> buf(16 << 10);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return Fail(Error::New("failed to get current user"));
  }
  Spawn sp;
  std::string shell = pw.pw_shell && pw.pw_shell[0] == '/' ? pw.pw_shell : "/bin/sh";
  const std::string home = pw.pw_dir ? pw.pw_dir : "/";
  sp.env = {"SHELL=" + shell, std::string("USER=") + pw.pw_name, "HOME=" + home,
            pw.pw_uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                           : "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!o.Exec.empty()) {
    sp.argv = o.Exec;
    if (command) sp.env.push_back("SSH_ORIGINAL_COMMAND=" + *command);
    return sp;
  }
  sp.dir = home;
  sp.argv = command ? std::vector<std::string>{shell, "-c", *command} : std::vector<std::string>{shell, "-l"};
  return sp;
}

// Serves one "session" channel until its shell, command or subsystem ends.
void ServeChannel(const Config& cfg, ssh_session s, ssh_channel ch, const std::vector<std::string>& peer_env) {
  SessionState st;
  for (;;) {
    ssh_message m = ssh_message_get(s);
    if (m == nullptr) return;
    const int type = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (type != SSH_REQUEST_CHANNEL || ssh_message_channel_request_channel(m) != ch) {
      ssh_message_reply_default(m);
      ssh_message_free(m);
      continue;
    }
    switch (sub) {
      case SSH_CHANNEL_REQUEST_PTY: {
        st.pty.wanted = true;
        const char* t = ssh_message_channel_request_pty_term(m);
        st.pty.term = t ? t : "";
        st.pty.cols = ssh_message_channel_request_pty_width(m);
        st.pty.rows = ssh_message_channel_request_pty_height(m);
        st.pty.px_w = ssh_message_channel_request_pty_pxwidth(m);
        st.pty.px_h = ssh_message_channel_request_pty_pxheight(m);
        ssh_message_channel_request_reply_success(m);
        break;
      }
      case SSH_CHANNEL_REQUEST_ENV: {
        const char* n = ssh_message_channel_request_env_name(m);
        const char* v = ssh_message_channel_request_env_value(m);
        if (n && v && AcceptEnvPair(n)) {
          st.env.push_back(std::string(n) + "=" + v);
          ssh_message_channel_request_reply_success(m);
        } else {
          ssh_message_reply_default(m);
        }
        break;
      }
      case SSH_CHANNEL_REQUEST_EXEC:
      case SSH_CHANNEL_REQUEST_SHELL: {
        std::optional<std::string> command;
        if (sub == SSH_CHANNEL_REQUEST_EXEC) {
          const char* c = ssh_message_channel_request_command(m);
          command = c ? c : "";
        }
        ssh_message_channel_request_reply_success(m);
        ssh_message_free(m);
        if (cfg.opts.Exec.empty() && !cfg.opts.Shell) {
          return WriteRefusal(
              ch, "this nettrell server only offers file transfer (SFTP); shell and exec sessions are disabled\r\n");
        }
        auto sp = UserSpawn(cfg.opts, command);
        if (!sp) return WriteRefusal(ch, fmt::format("{}\r\n", sp.error().Text()));
        sp->env.insert(sp->env.end(), peer_env.begin(), peer_env.end());
        sp->env.insert(sp->env.end(), st.env.begin(), st.env.end());
        if (st.pty.wanted && !st.pty.term.empty()) sp->env.push_back("TERM=" + st.pty.term);
        if (st.pty.wanted && !command && cfg.opts.Exec.empty()) {
          static const char kBanner[] = "\xF0\x9F\x90\x88 Connected via nettrell SSH.\r\n";
          ssh_channel_write(ch, kBanner, sizeof kBanner - 1);
        }
        return RunOnChannel(s, ch, *sp, st.pty);
      }
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        const char* name = ssh_message_channel_request_subsystem(m);
        // SFTP is served only from the configured root, never the whole
        // file system, and never beside a fixed command.
        if (name == nullptr || std::string_view(name) != "sftp" || !cfg.opts.Exec.empty() || !cfg.opts.Files) {
          ssh_message_reply_default(m);
          break;
        }
        ssh_message_channel_request_reply_success(m);
        ssh_message_free(m);
        auto root = fsutil::ConfinedRoot::Open(cfg.opts.Files->Dir);
        if (!root) {
          cfg.logf(fmt::format("sftp session: {}", root.error().Text()));
          ssh_channel_request_send_exit_status(ch, 1);
          return;
        }
        int code = ServeRootedSFTP(s, ch, *root, cfg.opts.Files->Mode, cfg.logf);
        ssh_channel_request_send_exit_status(ch, static_cast<uint32_t>(code));
        return;
      }
      default:  // window changes, signals, agent and X11 forwarding: refused or ignored
        ssh_message_reply_default(m);
        break;
    }
    ssh_message_free(m);
  }
}

bool Authenticate(const Config& cfg, ssh_session s) {
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  // A client gets a bounded number of tries, then the connection ends.
  for (int tries = 0; tries < 20; ++tries) {
    ssh_message m = ssh_message_get(s);
    if (m == nullptr) return false;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY) {
      ssh_key key = ssh_message_auth_pubkey(m);
      char* b64 = nullptr;
      bool known = key != nullptr && ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && cfg.keys.contains(b64);
      ssh_string_free_char(b64);
      const auto state = ssh_message_auth_publickey_state(m);
      if (known && state == SSH_PUBLICKEY_STATE_VALID) {
        ssh_message_auth_reply_success(m, 0);
        ssh_message_free(m);
        return true;
      }
      if (known && state == SSH_PUBLICKEY_STATE_NONE) {
        ssh_message_auth_reply_pk_ok_simple(m);  // a probe: the client signs next
        ssh_message_free(m);
        continue;
      }
      if (!known) cfg.logf("SSH public key is not authorized");
    }
    ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
    ssh_message_reply_default(m);
    ssh_message_free(m);
  }
  return false;
}

void ServeConn(const Config& cfg, std::shared_ptr<TcpConn> conn) {
  const std::vector<std::string> peer_env = PeerEnv(*cfg.srv, conn->Local(), conn->Remote());
  auto bridge = ConnFd::Open(conn);
  if (!bridge) {
    cfg.logf(fmt::format("ssh: {}", bridge.error().Text()));
    (void)conn->Close();
    return;
  }
  ssh_bind bind = ssh_bind_new();
  ssh_session s = ssh_new();
  ssh_key key = nullptr;
  if (bind == nullptr || s == nullptr ||
      ssh_pki_import_privkey_base64(cfg.host_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {  // the bind owns the key
    cfg.logf("SSH host keys: cannot load the host key");
    if (s) ssh_free(s);
    if (bind) ssh_bind_free(bind);
    return;
  }
  // libssh closes the socket it is given when the session is freed.
  const int fd = ::dup((*bridge)->fd());
  // libssh's blocking calls wait this long for the peer; the login limit
  // first, then a day for an admitted session that may sit idle.
  long limit = static_cast<long>(std::max<int64_t>(cfg.opts.LoginTimeout.count(), 1));
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit);
  if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK) {
    ::close(fd);
  } else if (ssh_handle_key_exchange(s) == SSH_OK && Authenticate(cfg, s)) {
    long idle = 24 * 3600;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
    for (;;) {
      ssh_message m = ssh_message_get(s);
      if (m == nullptr) break;
      if (ssh_message_type(m) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(m) == SSH_CHANNEL_SESSION) {
        ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
        ssh_message_free(m);
        if (ch == nullptr) break;
        ServeChannel(cfg, s, ch, peer_env);
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
        ssh_channel_free(ch);
        continue;
      }
      ssh_message_reply_default(m);  // forwarding and every other request
      ssh_message_free(m);
    }
  }
  ssh_disconnect(s);
  ssh_free(s);
  ssh_bind_free(bind);
}

// The service user's fixed environment, for commands that serve peers.
Result<std::vector<std::string>> BaseEnv() {
  SSHOptions none;
  none.Exec = {"/"};
  auto sp = UserSpawn(none, std::nullopt);
  if (!sp) return Fail(sp.error());
  return sp->env;
}

void ServeCommand(Server& srv, const Logf& logf, const std::vector<std::string>& command,
                  const std::vector<NodePublic>& allowed, std::shared_ptr<TcpConn> conn) {
  auto key = PeerKeyOf(srv, conn->Remote());
  if (!key || std::find(allowed.begin(), allowed.end(), *key) == allowed.end()) {
    logf(fmt::format("exec {}: client {} is not allowed", command[0], conn->Remote().String()));
    conn->Abort();
    return;
  }
  auto env = BaseEnv();
  if (!env) {
    logf(fmt::format("exec {}: {}", command[0], env.error().Text()));
    conn->Abort();
    return;
  }
  Spawn sp{command, std::move(*env), {}};
  for (std::string& e : PeerEnv(srv, conn->Local(), conn->Remote())) sp.env.push_back(std::move(e));
  auto bridge = ConnFd::Open(conn);
  if (!bridge) {
    logf(fmt::format("exec {}: {}", command[0], bridge.error().Text()));
    conn->Abort();
    return;
  }
  // The connection is the command's input and output; its error output
  // is the service's own.
  const int fds[3] = {(*bridge)->fd(), (*bridge)->fd(), 2};
  pid_t pid = StartProcess(sp, fds, false);
  if (pid < 0) {
    logf(fmt::format("exec {}: start: {}", command[0], std::strerror(errno)));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal {}", WTERMSIG(status));
    logf(fmt::format("exec {}: {} exited: {}", command[0], command[0], how));
  }
}

}  // namespace

Result<ConnHandler> ExecConnHandler(Server& srv, std::vector<std::string> command, std::vector<NodePublic> allowed) {
  if (command.empty() || !command[0].starts_with('/')) {
    return Fail(Error::New("nettrell: exec: the command's program must be an absolute path"));
  }
  if (allowed.empty()) {
    return Fail(
        Error::New("nettrell: exec needs the node keys of the clients it serves; without them it does not start"));
  }
  Logf logf = srv.Logf ? srv.Logf : Logf([](const std::string&) {});
  Server* s = &srv;
  return ConnHandler([s, logf, command = std::move(command), allowed = std::move(allowed)](
                         std::shared_ptr<TcpConn> conn) { ServeCommand(*s, logf, command, allowed, std::move(conn)); });
}

Result<ConnHandler> SSHConnHandler(Server& srv, SSHOptions opts) {
  auto cfg = std::make_shared<Config>();
  cfg->srv = &srv;
  cfg->logf = srv.Logf ? srv.Logf : Logf([](const std::string&) {});
  if (opts.AuthorizedKeys.empty()) {
    return Fail(Error::New("nettrell: SSH needs authorized keys; without them it does not start"));
  }
  auto keys = ParseSSHAuthorizedKeys(opts.AuthorizedKeys);
  if (!keys) return Fail(keys.error().Wrap("SSH authorized keys"));
  cfg->keys = std::move(*keys);
  if (!opts.Exec.empty()) {
    if (!opts.Exec[0].starts_with('/')) {
      return Fail(Error::New("nettrell: SSH: the command's program must be an absolute path"));
    }
  } else if (!opts.Shell && !opts.Files) {
    return Fail(Error::New("nettrell: SSH: nothing to serve (no shell, command or files)"));
  }
  if (opts.Files && opts.Exec.empty()) {
    if (opts.Files->Mode > FileServeUploadOnly) {
      // Unknown modes would read as read-write: refused instead.
      return Fail(Error::New("nettrell: SSH: unknown file service mode"));
    }
    auto root = fsutil::ConfinedRoot::Open(opts.Files->Dir);
    if (!root) return Fail(root.error());
  }
  auto host = LoadHostKey(opts.HostKeyDir);
  if (!host) return Fail(host.error().Wrap("SSH host keys"));
  cfg->host_key = std::move(*host);
  cfg->opts = std::move(opts);
  return ConnHandler([cfg](std::shared_ptr<TcpConn> conn) { ServeConn(*cfg, std::move(conn)); });
}

}  // namespace kivo::nettrell
