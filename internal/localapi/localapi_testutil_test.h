// Shared fixture of the local API client tests (test-only).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::api::testing {

inline runtime::Context Bg() { return runtime::Context::Background(); }

class StringSink : public ByteSink {
 public:
  kivo::Status Write(std::string_view b) override {
    data.append(b);
    return {};
  }
  std::string data;
};

// A server that answers `reply` to everything, and a client on its socket.
struct Fixture {
  explicit Fixture(Handler h) : server(std::move(h)), client(server.path()) {}
  static Fixture Json(int status, const std::string& body) {
    return Fixture([=](const RecordedRequest&) { return JsonReply(status, body); });
  }
  TestServer server;
  Client client;
};

}  // namespace kivo::api::testing
