// Listen: the local API's Unix socket.
//
// A path of 108 bytes or more is refused (the kernel's limit for a socket
// address). A service already answering on the path is refused and its
// socket left alone. A stale socket file left by a service that died is
// removed; anything else at the path (a regular file, a directory, a link)
// is refused, never deleted. The socket is bound under umask 077, so it is
// never reachable by others, not even between bind and the final chmod to
// 0600. The listener does not remove the file when it closes: the service
// removes it at the end of its shutdown.
//
// Thread-safety: call once at start-up. The umask is process-wide; Listen
// holds a private lock while it is changed.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace kivo::server {

inline constexpr int kMaxSocketPath = 107;

// A listening Unix stream socket's descriptor, owned by the caller.
Result<int> Listen(const std::string& path);
// Listen with `bound` run right after the bind, before the final chmod: a
// test's look at the socket file in that window.
Result<int> ListenWith(const std::string& path, const std::function<void()>& bound);

}  // namespace kivo::server
