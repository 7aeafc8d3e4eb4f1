// A local API stand-in for tests and benchmarks.
//
// TestServer listens on a Unix socket in a fresh temporary directory and
// answers every request with what the test's handler returns: the reply's
// raw bytes, written verbatim, so a test can send anything a real or broken
// service might (trailers, 204, chunked streams, over-long lines, a reply cut
// short), followed by keeping the connection, closing it, or stalling until
// the client goes away. Every request is recorded as it arrived (method,
// target exactly as sent, header fields in order, body).
//
// Thread-safety: the handler runs on the connection's own thread, one
// request at a time per connection; the accessors may be called from any
// thread. Destroying the server stops it and removes its directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::api::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  std::string Line() const { return method + " " + target; }
  // The first header field of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  enum class After { kKeep, kClose, kStall };
  std::string raw;
  After after = After::kKeep;
  // For kStall: written after `raw` only once the test calls Release().
  std::string after_release;
  // Written after `raw` without a copy (large bodies shared between replies).
  std::shared_ptr<const std::string> tail;
};

// Reply builders. `headers` are extra "Name: value" fields.
Reply JsonReply(int status, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {});
Reply EmptyReply(int status);  // no body, Content-Length 0 (or none for 204)
Reply ChunkedReply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::vector<std::string>& chunks,
                   const std::vector<std::pair<std::string, std::string>>& trailers,
                   bool finished = true);
std::string ReasonPhrase(int status);

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
 public:
  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& path() const;
  const std::string& dir() const;
  std::vector<RecordedRequest> Requests() const;
  RecordedRequest Last() const;
  int Connections() const;
  // Connections whose client went away while the server stalled on them.
  int StallsEnded() const;
  // Lets stalled replies write their `after_release` bytes and finish.
  void Release();
  // Waits (real time, bounded) until `pred` holds; for cross-thread checks.
  bool WaitUntil(const std::function<bool()>& pred) const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::api::testing
