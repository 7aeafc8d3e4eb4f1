// A relay service and its object storage of our own, for tests and the
// benchmark, on loopback HTTP.
//
// It answers the relay API the client speaks: sender registration and
// revocation (owner-signed), transfer creation presigned, reserved, inline
// and direct (bearer delivery token whose hash the owner registered),
// upload grants pointing at its own storage under /storage/, chunk commits,
// listings, chunk downloads (the bytes, or a presigned grant when asked),
// acknowledgement and deletions. Owner signatures are checked in full
// (mailbox id from the key, time window, signature over the payload), the
// access key when one is set. Every request is recorded with its headers;
// storage requests are marked, so a test can check what reached which.
// An injection hook answers any request first, for refusals and stalls.
//
// Thread-safety: one thread per connection; every accessor may be called
// from any thread. Destroying the relay stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kivo::relayclient::testrelay {

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool storage = false;
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Hold the answer back until the client goes away (or the relay stops).
  bool stall = false;
  // Close the connection without any answer.
  bool cut = false;
};

struct Options {
  std::set<std::string> access_keys;  // empty: no key asked for
  int64_t inline_max = 65'536;        // advertised; -1: header left out
  int64_t direct_max = 2'097'168;
  bool presigned_downloads = false;  // chunk downloads answer with a grant
  bool preissue_grants = false;      // creation returns upload grants
  // Event streams: the subscription id header values of the handshake
  // answer, and whether pings go unanswered.
  std::vector<std::string> subscription_ids = {"sub-1"};
  bool silent = false;
  // Whether a new transfer and each committed chunk are announced on the
  // recipient mailbox's event stream, as a live relay does (off: only the
  // events a test publishes).
  bool announce = false;
  // The origin owner signatures and mailbox ids are checked against
  // ("": Origin()), for a relay that clients reach under another origin
  // through a rewriting transport (an https one, as official relays have).
  std::string answer_as;
};

class Relay {
 public:
  explicit Relay(Options opts = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // http://127.0.0.1:<port>
  const std::string& Origin() const;
  uint16_t Port() const;
  void SetOptions(Options opts);
  void SetInject(std::function<std::optional<Reply>(const Seen&)> inject);
  std::vector<Seen> Requests() const;
  void ClearRequests();
  // Bytes held by the storage and the relay right now.
  int64_t StoredBytes() const;

  // Event streams. An event is a JSON text with its "id"; a stream that
  // connects gets the ones after its Last-Event-ID (all without one), then
  // every event published while it is open.
  void PublishEvent(const std::string& mailbox, const std::string& id, const std::string& text);
  // Sends a raw text message to every open stream.
  void SendRaw(const std::string& text);
  // Ends every open stream: a close frame (1000), or the connection cut.
  void CloseStreams(bool abrupt);
  int OpenStreams() const;
  // Close codes received from clients, and the Last-Event-ID of each
  // handshake in order.
  std::vector<int> CloseCodes() const;
  std::vector<std::string> LastEventIDs() const;
  int Pings() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kivo::relayclient::testrelay
