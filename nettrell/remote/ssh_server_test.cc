#include "nettrell/remote/ssh_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"
#include "nettrell/client.h"
#include "nettrell/remote/conn_fd.h"
#include "nettrell/remote/sftp_rooted.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using runtime::Context;

struct Key {
  ssh_key key = nullptr;
  Key() { EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK); }
  ~Key() { ssh_key_free(key); }
  std::string AuthorizedLine(std::string_view comment = "someone@test") const {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string out = "ssh-ed25519 " + std::string(b64) + " " + std::string(comment);
    ssh_string_free_char(b64);
    return out;
  }
};

// A libssh client session over one overlay connection.
class SshClient {
 public:
  explicit SshClient(std::shared_ptr<TcpConn> conn) {
    auto b = ConnFd::Open(std::move(conn));
    EXPECT_TRUE(b);
    bridge_ = std::move(*b);
    s_ = ssh_new();
    socket_t fd = ::dup(bridge_->fd());
    ssh_options_set(s_, SSH_OPTIONS_FD, &fd);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "overlay");
    ssh_options_set(s_, SSH_OPTIONS_USER, "tester");
    long timeout = 20;
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    connected_ = ssh_connect(s_) == SSH_OK;
  }
  ~SshClient() {
    if (sftp_) sftp_free(sftp_);
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  bool connected() const { return connected_; }
  int Auth(const Key& k) { return ssh_userauth_publickey(s_, nullptr, k.key); }
  ssh_session session() { return s_; }

  struct Run {
    std::string out, err;
    int status = -1;
  };
  // A command (or, with nullopt, a shell fed `input`), env requests first.
  Run Exec(std::optional<std::string> command, const std::vector<std::pair<std::string, std::string>>& env = {},
           std::string_view input = "", bool pty = false, std::string_view wait_for = "",
           std::function<void(ssh_channel)> then = {}) {
    Run r;
    ssh_channel ch = ssh_channel_new(s_);
    EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s_);
    for (const auto& [k, v] : env) (void)ssh_channel_request_env(ch, k.c_str(), v.c_str());
    if (pty) {
      EXPECT_EQ(ssh_channel_request_pty_size(ch, "vt100", 80, 24), SSH_OK);
    }
    int rc = command ? ssh_channel_request_exec(ch, command->c_str()) : ssh_channel_request_shell(ch);
    EXPECT_EQ(rc, SSH_OK) << ssh_get_error(s_);
    if (!input.empty()) ssh_channel_write(ch, input.data(), static_cast<uint32_t>(input.size()));
    if (then) {
      // Once the command has written `wait_for`, `then` acts.
      char first[4096];
      while (r.out.find(wait_for) == std::string::npos) {
        int n = ssh_channel_read_timeout(ch, first, sizeof first, 0, 20000);
        if (n <= 0) break;
        r.out.append(first, static_cast<size_t>(n));
      }
      then(ch);
    }
    if (!pty) ssh_channel_send_eof(ch);
    char buf[4096];
    for (int is_err : {0, 1}) {
      for (;;) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, is_err, 20000);
        if (n <= 0) break;
        (is_err ? r.err : r.out).append(buf, static_cast<size_t>(n));
      }
    }
    r.status = ssh_channel_get_exit_status(ch);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return r;
  }
  sftp_session Sftp() {
    if (sftp_ == nullptr) {
      sftp_ = sftp_new(s_);
      EXPECT_NE(sftp_, nullptr) << ssh_get_error(s_);
      if (sftp_ && sftp_init(sftp_) != SSH_OK) {
        sftp_free(sftp_);
        sftp_ = nullptr;
      }
    }
    return sftp_;
  }

 private:
  std::unique_ptr<ConnFd> bridge_;
  ssh_session s_ = nullptr;
  sftp_session sftp_ = nullptr;
  bool connected_ = false;
};

// root/               the served directory
//   hello.txt
//   sub/inner.txt
//   link_out  -> <outside>          (a directory link leaving the root)
//   link_file -> <outside>/secret   (a file link leaving the root)
// outside/secret
class SshServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fsutil::EnsurePrivateDir(tmp_ / "root/sub"));
    ASSERT_TRUE(fsutil::EnsurePrivateDir(tmp_ / "outside"));
    WriteFile(tmp_ / "root/hello.txt", "hello");
    WriteFile(tmp_ / "root/sub/inner.txt", "inner");
    WriteFile(tmp_ / "outside/secret", "secret");
    ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (tmp_ / "root/link_out").c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "outside/secret").c_str(), (tmp_ / "root/link_file").c_str()), 0);
  }

  SSHOptions Options(FileServeMode mode = FileServeReadWrite) {
    SSHOptions o;
    o.Shell = true;
    o.AuthorizedKeys = {"# the tester\n\n" + allowed_.AuthorizedLine()};
    o.Files = FileService{tmp_ / "root", mode};
    o.HostKeyDir = tmp_ / "hostkey";
    return o;
  }

  // Starts the overlay server with the SSH handler on port 22.
  void Serve(SSHOptions o) {
    srv_ = std::make_unique<Server>();
    srv_->ListenAddress = "127.0.0.1";
    srv_->Logf = [this](const std::string& m) {
      base::MutexLock l(log_mu_);
      log_ += m + "\n";
    };
    auto h = SSHConnHandler(*srv_, std::move(o));
    ASSERT_TRUE(h) << h.error().Text();
    srv_->OnTCP = [h = *h](uint16_t port) { return port == 22 ? h : ConnHandler{}; };
    ASSERT_TRUE(srv_->Start());
    cl_ = std::make_unique<Client>();
    cl_->Server = srv_->NettrellAddr();
    cl_->ListenAddress = "127.0.0.1";
    cl_->Logf = [](const std::string&) {};
  }

  std::unique_ptr<SshClient> Connect(const Key& k, bool expect_auth = true) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto conn = cl_->DialTCPPort(ctx, 22);
    cancel();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    auto c = std::make_unique<SshClient>(*conn);
    EXPECT_TRUE(c->connected()) << ssh_get_error(c->session());
    if (expect_auth) {
      EXPECT_EQ(c->Auth(k), SSH_AUTH_SUCCESS) << ssh_get_error(c->session());
    }
    return c;
  }

  std::string Log() {
    base::MutexLock l(log_mu_);
    return log_;
  }

  TestDir tmp_;
  Key allowed_, stranger_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Client> cl_;
  base::Mutex log_mu_;
  std::string log_;
};

TEST(SSHAuthorizedKeys, ParsesEntriesAndNamesTheFaultyLine) {
  Key a, b;
  auto ok = ParseSSHAuthorizedKeys({"# comment\n\n  " + a.AuthorizedLine() + "  \r\n", b.AuthorizedLine("")});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {{}, "no SSH public keys found"},
      {{"", "# only a comment\n\n"}, "no SSH public keys found"},
      {{a.AuthorizedLine(), "# c\nfrom=\"10.0.0.1\" " + b.AuthorizedLine()},
       "authorized keys entry 2, line 2: options are not supported"},
      {{"ssh-ed25519 AAAAnotakey"}, "authorized keys entry 1, line 1: invalid public key"},
      {{"ssh-ed25519"}, "authorized keys entry 1, line 1: invalid public key"},
      {{"hello world"}, "authorized keys entry 1, line 1: unknown key type"},
  };
  for (const Case& c : cases) {
    auto r = ParseSSHAuthorizedKeys(c.entries);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(SshServiceTest, RefusesToStartWithoutKeysOrWithUnsafeOptions) {
  struct Case {
    std::string name;
    std::function<void(SSHOptions&)> change;
    std::string error;
  } cases[] = {
      {"no keys", [](SSHOptions& o) { o.AuthorizedKeys.clear(); }, "needs authorized keys"},
      {"only comments", [](SSHOptions& o) { o.AuthorizedKeys = {"# nobody\n"}; }, "no SSH public keys found"},
      {"nothing served",
       [](SSHOptions& o) {
         o.Shell = false;
         o.Files.reset();
       },
       "nothing to serve"},
      {"relative program", [](SSHOptions& o) { o.Exec = {"env"}; }, "absolute path"},
      {"unknown mode", [](SSHOptions& o) { o.Files->Mode = static_cast<FileServeMode>(7); }, "unknown file service"},
      {"missing root", [this](SSHOptions& o) { o.Files->Dir = tmp_ / "nope"; }, "open root"},
      {"root is a link", [this](SSHOptions& o) { o.Files->Dir = tmp_ / "root/link_out"; }, "open root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    SSHOptions o = Options();
    c.change(o);
    auto h = SSHConnHandler(srv, o);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().Text().find(c.error), std::string::npos) << h.error().Text();
  }
  // The host key is made once, private, and kept.
  Server srv;
  ASSERT_TRUE(SSHConnHandler(srv, Options()));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "hostkey/ssh_host_ed25519_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = ReadFile(tmp_ / "hostkey/ssh_host_ed25519_key");
  ASSERT_TRUE(SSHConnHandler(srv, Options()));
  EXPECT_EQ(ReadFile(tmp_ / "hostkey/ssh_host_ed25519_key"), first);
}

TEST_F(SshServiceTest, OnlyAListedKeyGetsIn) {
  Serve(Options());
  auto c = Connect(stranger_, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(ssh_userauth_none(c->session(), nullptr), SSH_AUTH_DENIED) << "no admission without a key";
  EXPECT_EQ(c->Auth(stranger_), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_password(c->session(), nullptr, "guess"), SSH_AUTH_DENIED);
  EXPECT_NE(Log().find("SSH public key is not authorized"), std::string::npos) << Log();
  EXPECT_EQ(ssh_channel_open_session(ssh_channel_new(c->session())), SSH_ERROR) << "nothing before admission";

  auto ok = Connect(allowed_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Exec("echo in").out, "in\n");
}

TEST_F(SshServiceTest, AClientThatNeverLogsInIsDisconnected) {
  SSHOptions o = Options();
  o.LoginTimeout = 1s;
  Serve(o);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto conn = cl_->DialTCPPort(ctx, 22);
  cancel();
  ASSERT_TRUE(conn) << conn.error().Text();
  // Silent: the server's greeting comes, then the end of the stream.
  std::string got;
  std::vector<uint8_t> buf(4096);
  bool ended = false;
  const auto until = runtime::SystemClock().Now() + 15s;
  while (!ended) {
    auto n = (*conn)->Read(buf, until);
    if (!n && n.error().Text() == "i/o timeout") break;
    ended = !n || *n == 0;
    if (n) got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got.starts_with("SSH-2.0-")) << got;
  EXPECT_TRUE(ended) << "a connection that never logs in is closed";
}

TEST_F(SshServiceTest, CommandsRunWithACleanEnvironment) {
  ::setenv("KIVO_SERVICE_SECRET", "do-not-pass", 1);
  Serve(Options());
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  auto r = c->Exec("env", {{"TERM", "xterm-test"}, {"LC_ALL", "C"}, {"LD_PRELOAD", "/tmp/evil.so"}, {"PATH", "/x"}});
  ::unsetenv("KIVO_SERVICE_SECRET");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    std::string line = r.out.substr(start, nl - start);
    start = nl == std::string::npos ? r.out.size() : nl + 1;
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::set<std::string> names;
  for (const auto& [k, v] : env) names.insert(k);
  // sh itself may add PWD, SHLVL and "_"; nothing else may appear.
  names.erase("PWD");
  names.erase("SHLVL");
  names.erase("_");
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "LC_ALL", "NETTRELL_LOCAL_ADDR", "NETTRELL_PEER_KEY",
                                          "NETTRELL_REMOTE_ADDR", "PATH", "SHELL", "TERM", "USER"}))
      << r.out;
  EXPECT_EQ(env["NETTRELL_PEER_KEY"], cl_->PublicKey().String());
  EXPECT_EQ(env["TERM"], "xterm-test");
  EXPECT_TRUE(env["PATH"] == "/usr/local/bin:/usr/bin:/bin" ||
              env["PATH"] == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
      << "the client's PATH is refused: " << env["PATH"];

  // Input reaches the command, the exit status comes back.
  r = c->Exec("cat; exit 3", {}, "piped input");
  EXPECT_EQ(r.out, "piped input");
  EXPECT_EQ(r.status, 3);
  // A shell on a terminal greets, sees the terminal type and its size,
  // follows a window change, and ends with it.
  r = c->Exec(std::nullopt, {}, "echo term=$TERM; stty size\n", true, "24 80", [](ssh_channel ch) {
    EXPECT_EQ(ssh_channel_change_pty_size(ch, 132, 43), SSH_OK);
    const std::string again = "stty size; exit 0\n";
    ssh_channel_write(ch, again.data(), static_cast<uint32_t>(again.size()));
  });
  EXPECT_NE(r.out.find("Connected via nettrell SSH."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("term=vt100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("24 80"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("43 132"), std::string::npos) << "the window change reached the terminal: " << r.out;
}

TEST_F(SshServiceTest, AFixedCommandRunsWhateverTheClientAsks) {
  SSHOptions o = Options();
  o.Exec = {"/bin/sh", "-c", "echo fixed:$SSH_ORIGINAL_COMMAND"};
  Serve(o);
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Exec("rm -rf /").out, "fixed:rm -rf /\n");
  EXPECT_EQ(c->Exec(std::nullopt).out, "fixed:\n") << "a shell request runs the command too";
  EXPECT_EQ(sftp_new(c->session()), nullptr) << "no SFTP beside a fixed command";
}

TEST_F(SshServiceTest, FilesOnlyRefusesShellsAndCommands) {
  SSHOptions o = Options();
  o.Shell = false;
  Serve(o);
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  auto r = c->Exec("id");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "this nettrell server only offers file transfer (SFTP); shell and exec sessions are disabled\r\n");
  EXPECT_NE(c->Sftp(), nullptr);
}

TEST(ExecConnHandlerTest, RunsTheCommandForListedClientsOnly) {
  Server probe;
  EXPECT_FALSE(ExecConnHandler(probe, {"/bin/cat"}, {})) << "no keys, no service";
  EXPECT_FALSE(ExecConnHandler(probe, {"cat"}, {NodePrivate::Generate().Public()})) << "no PATH lookup";
  EXPECT_FALSE(ExecConnHandler(probe, {}, {NodePrivate::Generate().Public()}));

  auto listed = std::make_unique<Client>(), other = std::make_unique<Client>();
  listed->Key = NodePrivate::Generate();
  other->Key = NodePrivate::Generate();
  Server srv;
  srv.ListenAddress = "127.0.0.1";
  base::Mutex mu;
  std::string log;
  srv.Logf = [&](const std::string& m) {
    base::MutexLock l(mu);
    log += m + "\n";
  };
  auto h = ExecConnHandler(
      srv,
      {"/bin/sh", "-c", "read line; echo \"got:$line key:$NETTRELL_PEER_KEY secret:${KIVO_SERVICE_SECRET:-none}\""},
      {listed->Key.Public()});
  ASSERT_TRUE(h) << h.error().Text();
  srv.OnTCP = [h = *h](uint16_t port) { return port == 23 ? h : ConnHandler{}; };
  ASSERT_TRUE(srv.Start());
  ::setenv("KIVO_SERVICE_SECRET", "do-not-pass", 1);
  auto talk = [&](Client& c) {
    c.Server = srv.NettrellAddr();
    c.ListenAddress = "127.0.0.1";
    c.Logf = [](const std::string&) {};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto conn = c.DialTCPPort(ctx, 23);
    cancel();
    if (!conn) return "dial: " + conn.error().Text();
    (void)(*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello\n"), 6));
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = (*conn)->Read(buf, runtime::SystemClock().Now() + 10s);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return got;
  };
  EXPECT_EQ(talk(*listed), "got:hello key:" + listed->Key.Public().String() + " secret:none\n");
  // The refusal resets the connection; when the reset lands in the same
  // burst as the handshake's answer the dial itself reports it.
  const std::string refused = talk(*other);
  EXPECT_TRUE(refused.empty() || refused == "dial: connection reset by peer")
      << "an unlisted client gets nothing: " << refused;
  ::unsetenv("KIVO_SERVICE_SECRET");
  base::MutexLock l(mu);
  EXPECT_NE(log.find("is not allowed"), std::string::npos) << log;
}

std::string SftpRead(sftp_session s, const std::string& path) {
  sftp_file f = sftp_open(s, path.c_str(), O_RDONLY, 0);
  if (f == nullptr) return "<error " + std::to_string(sftp_get_error(s)) + ">";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = sftp_read(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  sftp_close(f);
  return out;
}

TEST_F(SshServiceTest, SftpServesInsideTheRoot) {
  Serve(Options());
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  sftp_session s = c->Sftp();
  ASSERT_NE(s, nullptr);
  char* cwd = sftp_canonicalize_path(s, ".");
  EXPECT_STREQ(cwd, "/");
  ssh_string_free_char(cwd);
  EXPECT_EQ(SftpRead(s, "hello.txt"), "hello");
  EXPECT_EQ(SftpRead(s, "/sub/inner.txt"), "inner") << "an absolute path is rooted";
  EXPECT_EQ(SftpRead(s, "sub/../hello.txt"), "hello") << "a '..' that stays inside is cleaned";

  sftp_file f = sftp_open(s, "sub/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(f, nullptr) << sftp_get_error(s);
  ASSERT_EQ(sftp_write(f, "written", 7), 7);
  sftp_close(f);
  EXPECT_EQ(ReadFile(tmp_ / "root/sub/new.txt"), "written");
  EXPECT_EQ(sftp_mkdir(s, "made", 0755), SSH_OK);
  EXPECT_EQ(sftp_rename(s, "sub/new.txt", "made/moved.txt"), SSH_OK);
  EXPECT_EQ(ReadFile(tmp_ / "root/made/moved.txt"), "written");
  sftp_attributes a = sftp_stat(s, "made/moved.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 7u);
  sftp_attributes_free(a);
  EXPECT_EQ(sftp_chmod(s, "made/moved.txt", 0640), SSH_OK);
  EXPECT_EQ(fsutil::testing::ModeOf(tmp_ / "root/made/moved.txt") & 0777, 0640u);

  std::set<std::string> names;
  sftp_dir d = sftp_opendir(s, "/");
  ASSERT_NE(d, nullptr);
  while (sftp_attributes e = sftp_readdir(s, d)) {
    names.insert(e->name);
    sftp_attributes_free(e);
  }
  sftp_closedir(d);
  EXPECT_TRUE(names.contains("hello.txt") && names.contains("made") && names.contains("link_out"));
  EXPECT_EQ(sftp_unlink(s, "made/moved.txt"), SSH_OK);
  EXPECT_EQ(sftp_rmdir(s, "made"), SSH_OK);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "root/made"));
}

TEST_F(SshServiceTest, SftpRefusesEveryEscape) {
  Serve(Options());
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  sftp_session s = c->Sftp();
  ASSERT_NE(s, nullptr);
  const std::string outside = tmp_ / "outside";
  // Each names the outside directory or its file by "..", by a link, or
  // by an absolute path (which is taken as inside the root).
  const std::string paths[] = {
      "../outside/secret", "sub/../../outside/secret", "link_out/secret", "link_file",
      "link_out",          outside + "/secret",        "/../outside/secret",
  };
  const unsigned secret_mode = fsutil::testing::ModeOf(tmp_ / "outside/secret");
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(sftp_open(s, p.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(sftp_open(s, p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), nullptr);
    EXPECT_EQ(sftp_opendir(s, p.c_str()), nullptr);
    EXPECT_EQ(sftp_stat(s, p.c_str()), nullptr);
    EXPECT_NE(sftp_mkdir(s, (p + "/d").c_str(), 0755), SSH_OK);
    EXPECT_NE(sftp_rename(s, "hello.txt", (p + "/x").c_str()), SSH_OK);
    EXPECT_NE(sftp_chmod(s, p.c_str(), 0777), SSH_OK);
  }
  EXPECT_NE(sftp_symlink(s, outside.c_str(), "made_link"), SSH_OK) << "no links are made";
  EXPECT_EQ(sftp_readlink(s, "link_file"), nullptr) << "nor read";
  EXPECT_NE(sftp_unlink(s, "../outside/secret"), SSH_OK);
  EXPECT_NE(sftp_rename(s, "../outside/secret", "stolen"), SSH_OK);
  // Removing a link removes only the link.
  EXPECT_EQ(sftp_unlink(s, "link_file"), SSH_OK);
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(fsutil::testing::ModeOf(tmp_ / "outside/secret"), secret_mode);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"secret"});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "root/stolen"));
}

TEST_F(SshServiceTest, ReadOnlyFilesRefuseEveryChange) {
  Serve(Options(FileServeReadOnly));
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  sftp_session s = c->Sftp();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SftpRead(s, "hello.txt"), "hello");
  EXPECT_EQ(sftp_open(s, "hello.txt", O_WRONLY, 0), nullptr);
  EXPECT_EQ(sftp_get_error(s), SSH_FX_PERMISSION_DENIED);
  EXPECT_EQ(sftp_open(s, "new.txt", O_WRONLY | O_CREAT, 0644), nullptr);
  EXPECT_NE(sftp_mkdir(s, "d", 0755), SSH_OK);
  EXPECT_NE(sftp_unlink(s, "hello.txt"), SSH_OK);
  EXPECT_NE(sftp_rename(s, "hello.txt", "x"), SSH_OK);
  EXPECT_NE(sftp_chmod(s, "hello.txt", 0777), SSH_OK);
  EXPECT_EQ(ReadFile(tmp_ / "root/hello.txt"), "hello");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "root/new.txt"));
}

// A loopback TCP port whose connections are carried to the overlay
// server's port 22, so that programs can reach the service.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(Client& cl) : cl_(cl) {
    ln_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(ln_, 8);
    accept_ = std::thread([this] { Accept(); });
  }
  ~LoopbackProxy() {
    ::shutdown(ln_, SHUT_RDWR);
    accept_.join();
    ::close(ln_);
    for (auto& t : pumps_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      pumps_.emplace_back([this, c] { Pump(c); });
    }
  }
  void Pump(int tcp) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto conn = cl_.DialTCPPort(ctx, 22);
    cancel();
    if (!conn) {
      ::close(tcp);
      return;
    }
    auto bridge = ConnFd::Open(*conn);
    if (!bridge) {
      ::close(tcp);
      return;
    }
    const int fds[2] = {tcp, (*bridge)->fd()};
    bool open[2] = {true, true};
    char buf[32 << 10];
    while (open[0] || open[1]) {
      pollfd p[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, 20000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n <= 0) {
          open[i] = false;
          ::shutdown(fds[1 - i], SHUT_WR);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fds[1 - i], buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open[0] = open[1] = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(tcp);
  }

  Client& cl_;
  int ln_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> pumps_;  // only the accept thread adds, joined after it
};

std::string RunProgram(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return "<popen failed>";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int rc = ::pclose(f);
  return out + "<rc " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1) + ">";
}

// OpenSSH's own ssh and sftp programs against the service.
TEST_F(SshServiceTest, OpenSSHClientsWorkAndStayConfined) {
  if (::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/sftp", X_OK) != 0) {
    GTEST_SKIP() << "OpenSSH's ssh and sftp (openssh-client) are not installed";
  }
  Serve(Options());
  LoopbackProxy proxy(*cl_);
  const std::string key = tmp_ / "id_ed25519";
  ASSERT_EQ(ssh_pki_export_privkey_file(allowed_.key, nullptr, nullptr, nullptr, key.c_str()), SSH_OK);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const std::string common = "-F /dev/null -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                             "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -i " + key;
  const std::string port = std::to_string(proxy.port());
  EXPECT_EQ(RunProgram("/usr/bin/ssh " + common + " -p " + port + " tester@127.0.0.1 'echo via-ssh; exit 4'"),
            "via-ssh\n<rc 4>");

  ASSERT_TRUE(fsutil::EnsurePrivateDir(tmp_ / "local"));
  WriteFile(tmp_ / "local/up.txt", "uploaded");
  const std::string batch = tmp_ / "batch";
  WriteFile(batch, "get hello.txt " + tmp_ / "local/got.txt" + "\n" +
                       "put " + tmp_ / "local/up.txt" + " sub/up.txt\n" +
                       "rename sub/up.txt sub/renamed.txt\n" +
                       "-get ../outside/secret " + tmp_ / "local/stolen1" + "\n" +
                       "-get link_file " + tmp_ / "local/stolen2" + "\n" +
                       "-get link_out/secret " + tmp_ / "local/stolen3" + "\n" +
                       "-put " + tmp_ / "local/up.txt" + " ../outside/planted\n" +
                       "-rename hello.txt ../outside/moved\n" + "-rename hello.txt link_out/moved\n" +
                       "ls -l sub\n");
  std::string out = RunProgram("/usr/bin/sftp " + common + " -P " + port + " -b " + batch + " tester@127.0.0.1");
  EXPECT_TRUE(out.ends_with("<rc 0>")) << out;
  EXPECT_EQ(ReadFile(tmp_ / "local/got.txt"), "hello");
  EXPECT_EQ(ReadFile(tmp_ / "root/sub/renamed.txt"), "uploaded");
  for (const char* stolen : {"local/stolen1", "local/stolen2", "local/stolen3"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp_ / stolen)) << stolen << "\n" << out;
  }
  EXPECT_NE(out.find("renamed.txt"), std::string::npos) << "the listing is shown: " << out;
  std::set<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "outside")) {
    outside.insert(e.path().filename().string());
  }
  EXPECT_EQ(outside, std::set<std::string>{"secret"}) << out;
  EXPECT_EQ(ReadFile(tmp_ / "root/hello.txt"), "hello");
}

// Whether `name` is prefix, 14 digits, ".", 16 lower-case hex digits, suffix.
bool IsUnique(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 14 + 1 + 16 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view mid = name.substr(prefix.size(), 31);
  for (size_t i = 0; i < 31; ++i) {
    const char c = mid[i];
    const bool digit = c >= '0' && c <= '9', hex = digit || (c >= 'a' && c <= 'f');
    const bool ok = i < 14 ? digit : i == 14 ? c == '.' : hex;
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool SftpPut(sftp_session s, const std::string& path, std::string_view data) {
  sftp_file f = sftp_open(s, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f == nullptr) return false;
  bool ok = sftp_write(f, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  sftp_close(f);
  return ok;
}

bool Exists(sftp_session s, const std::string& path) {
  sftp_attributes a = sftp_stat(s, path.c_str());
  if (a == nullptr) return false;
  sftp_attributes_free(a);
  return true;
}

TEST_F(SshServiceTest, InboxTakesNewFilesInTheRootUnderUniqueNames) {
  Serve(Options(FileServeInbox));
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  sftp_session s = c->Sftp();
  ASSERT_NE(s, nullptr);
  const auto before = Names(tmp_ / "root");
  ASSERT_TRUE(SftpPut(s, "report.pdf", "pdf bytes"));
  ASSERT_TRUE(SftpPut(s, "/report.pdf", "again")) << "the same name twice is two files";
  std::vector<std::string> added;
  for (const std::string& n : Names(tmp_ / "root")) {
    if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
  }
  ASSERT_EQ(added.size(), 2u);
  for (const std::string& n : added) EXPECT_TRUE(IsUnique(n, "report.", ".pdf")) << n;
  EXPECT_EQ(ReadFile(tmp_ / "root/" + added[0]) + ReadFile(tmp_ / "root/" + added[1]),
            ReadFile(tmp_ / "root/" + added[0]) == "again" ? "againpdf bytes" : "pdf bytesagain");

  EXPECT_FALSE(SftpPut(s, "sub/x.txt", "x")) << "only directly in the root";
  EXPECT_EQ(sftp_open(s, "hello.txt", O_RDONLY, 0), nullptr) << "nothing is read";
  EXPECT_EQ(sftp_open(s, "report.pdf", O_RDWR | O_CREAT, 0644), nullptr) << "no reading while writing";
  EXPECT_EQ(sftp_opendir(s, "/"), nullptr) << "nothing is listed";
  EXPECT_TRUE(Exists(s, "report.pdf")) << "an own upload is seen";
  EXPECT_TRUE(Exists(s, "/"));
  EXPECT_FALSE(Exists(s, "hello.txt")) << "what others put there is not";
  EXPECT_FALSE(Exists(s, "sub"));
  EXPECT_EQ(sftp_chmod(s, "report.pdf", 0600), SSH_OK);
  EXPECT_NE(sftp_chmod(s, "hello.txt", 0600), SSH_OK);
  EXPECT_NE(sftp_unlink(s, "hello.txt"), SSH_OK);
  EXPECT_NE(sftp_rename(s, "hello.txt", "x"), SSH_OK);
  EXPECT_NE(sftp_mkdir(s, "d", 0755), SSH_OK);
  EXPECT_EQ(ReadFile(tmp_ / "root/hello.txt"), "hello");
}

TEST_F(SshServiceTest, UploadOnlyNeverReplacesAndSeesOnlyItsOwn) {
  Serve(Options(FileServeUploadOnly));
  auto c = Connect(allowed_);
  ASSERT_TRUE(c);
  sftp_session s = c->Sftp();
  ASSERT_NE(s, nullptr);
  const unsigned hello_mode = fsutil::testing::ModeOf(tmp_ / "root/hello.txt");
  ASSERT_TRUE(SftpPut(s, "hello.txt", "new hello"));
  EXPECT_EQ(ReadFile(tmp_ / "root/hello.txt"), "hello") << "an existing file is never replaced";
  std::string unique;
  for (const std::string& n : Names(tmp_ / "root")) {
    if (IsUnique(n, "hello.", ".txt")) unique = n;
  }
  ASSERT_FALSE(unique.empty());
  EXPECT_EQ(ReadFile(tmp_ / "root/" + unique), "new hello");
  // A later setstat on the requested name reaches the file written.
  EXPECT_EQ(sftp_chmod(s, "hello.txt", 0600), SSH_OK);
  EXPECT_EQ(fsutil::testing::ModeOf(tmp_ / "root/" + unique) & 0777, 0600u);
  EXPECT_EQ(fsutil::testing::ModeOf(tmp_ / "root/hello.txt"), hello_mode);

  ASSERT_TRUE(SftpPut(s, "sub/new.txt", "fresh"));
  EXPECT_EQ(ReadFile(tmp_ / "root/sub/new.txt"), "fresh") << "a free name is used as it is";
  EXPECT_EQ(sftp_mkdir(s, "made", 0755), SSH_OK);
  EXPECT_TRUE(Exists(s, "made"));
  EXPECT_TRUE(Exists(s, "sub")) << "existing directories are seen";
  EXPECT_FALSE(Exists(s, "sub/inner.txt")) << "files of others are not";
  EXPECT_EQ(sftp_open(s, "sub/inner.txt", O_RDONLY, 0), nullptr);
  EXPECT_EQ(sftp_opendir(s, "sub"), nullptr);
  EXPECT_NE(sftp_unlink(s, "sub/new.txt"), SSH_OK);
  EXPECT_FALSE(SftpPut(s, "../outside/planted", "x"));
  EXPECT_FALSE(SftpPut(s, "link_out/planted", "x"));
  EXPECT_EQ(Names(tmp_ / "outside"), std::vector<std::string>{"secret"});
}

TEST(UniqueUploadPath, KeepsDirectoryStemAndExtension) {
  const auto now = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02 03:04:05 UTC
  struct Case {
    std::string in, prefix, suffix;
  } cases[] = {
      {"report.pdf", "report.", ".pdf"},
      {"a/b/archive.tar.gz", "a/b/archive.tar.", ".gz"},
      {"notes", "notes.", ""},
      {"dir/", "dir.", ""},
  };
  for (const Case& c : cases) {
    const std::string got = UniqueUploadPath(c.in, now);
    EXPECT_TRUE(IsUnique(got, c.prefix, c.suffix)) << c.in << " -> " << got;
    EXPECT_EQ(got.substr(c.prefix.size(), 14), "20260102030405") << got;
  }
  EXPECT_NE(UniqueUploadPath("x", now), UniqueUploadPath("x", now)) << "the random part differs";
}

TEST(SFTPRootedPath, CleansAndRoots) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "."},           {".", "."},         {"a/b/", "a/b"},
      {"/a//b/./c", "a/b/c"}, {"a/../b", "b"},   {"/../../etc", "etc"}, {"../x", "../x"},
      {"a/../../x", "../x"}, {"/a/../..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SFTPRootedPath(in), want) << in;
}

}  // namespace
}  // namespace kivo::nettrell
