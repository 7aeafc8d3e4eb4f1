// Remote shell, command and file services that an overlay server can
// attach to a TCP port (Server::OnTCP): an SSH server offering shells and
// commands of the service's user, a fixed command, and SFTP confined to one
// directory. The clipboard service never attaches them; they are for
// programs that run an overlay server of their own.
//
// The services are off unless configured, and only start in a safe form:
// - a handler is made only with at least one authorized public key; every
//   client proves one of them (SSH public-key authentication) before it
//   gets anything, whatever the overlay already admitted;
// - authorized keys, the host key and the options are checked when the
//   handler is made, so a bad configuration refuses to start instead of
//   failing each connection;
// - shells and commands start with a fixed, minimal environment (SHELL,
//   USER, HOME, PATH, the peer entries and the client's TERM, LANG and LC_*
//   entries), never the service's own, with no descriptor of the service
//   and default signal handling;
// - SFTP is only ever served from the configured directory: every path is
//   resolved beneath it without following any symbolic link, and links are
//   neither created nor read; read-only, read-write, inbox (new files in
//   the root under unique names, nothing else seen) or upload-only (new
//   files and directories anywhere, an existing name never replaced);
//   an unknown mode refuses to start;
// - a client must log in within a time limit; after that a connection
//   that carries nothing for a day is dropped;
// - one "session" channel at a time; no forwarding, agent or X11 requests.
//
// Thread-safety: the handler may run for many connections at once; each
// connection is served on the thread the server gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "nettrell/server.h"

namespace kivo::nettrell {

enum FileServeMode : uint8_t {
  FileServeReadOnly = 0,
  FileServeReadWrite = 1,
  FileServeInbox = 2,
  FileServeUploadOnly = 3,
};

struct FileService {
  std::string Dir;  // the root every SFTP path is confined to
  FileServeMode Mode = FileServeReadOnly;
};

struct SSHOptions {
  // Interactive shells and commands run by the user's shell.
  bool Shell = false;
  // A fixed command line (absolute program path first): when set, every
  // session runs it, and Shell and Files are ignored.
  std::vector<std::string> Exec;
  // Authorized-keys texts (an entry may hold many lines). Required: without
  // a key no handler is made.
  std::vector<std::string> AuthorizedKeys;
  // SFTP from one directory.
  std::optional<FileService> Files;
  // Where the host key "ssh_host_ed25519_key" is kept (made on first use,
  // mode 0600, in a 0700 directory); empty: the user's configuration
  // directory joined with "nettrell/ssh".
  std::string HostKeyDir;
  // How long a client may take from connecting to being admitted; one that
  // is slower is disconnected, so silent connections hold no thread.
  std::chrono::seconds LoginTimeout{30};
};

// The public keys of authorized-keys texts, as base64 of their wire form.
// Entries and their lines are numbered from 1; blank lines and "#" comments
// are skipped; a line with options is refused.
Result<std::set<std::string>> ParseSSHAuthorizedKeys(const std::vector<std::string>& entries);

// A handler for `srv`'s TCP connections serving SSH with `opts`; an error
// when the options cannot be served safely (no key, a bad key, nothing to
// serve, a relative Exec program, an unusable host key or file root).
Result<ConnHandler> SSHConnHandler(Server& srv, SSHOptions opts);

// A handler that runs `command` (absolute program path first) for each
// connection, with the connection as the command's input and output and
// the service's error output as its own. Only clients whose node key is in
// `allowed` are served (others are reset); without a key no handler is
// made. The command gets the service user's fixed environment and PeerEnv,
// never the service's own environment.
Result<ConnHandler> ExecConnHandler(Server& srv, std::vector<std::string> command, std::vector<NodePublic> allowed);

// The node key of the known client at `remote`, if any.
std::optional<NodePublic> PeerKeyOf(Server& srv, const TcpEndpoint& remote);

// The environment entries that describe a connection to the commands that
// serve it: NETTRELL_REMOTE_ADDR, NETTRELL_LOCAL_ADDR and, when the remote
// address belongs to a known client, NETTRELL_PEER_KEY.
std::vector<std::string> PeerEnv(Server& srv, const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace kivo::nettrell
