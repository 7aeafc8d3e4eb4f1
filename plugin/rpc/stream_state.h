// Internal: the state of one stream, guarded by its connection's mu_.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::rpc {

struct RecvState {
  uint64_t id = 0, root = 0, size = 0;
  runtime::Context ctx = runtime::Context::Background();
  std::deque<std::string> buf;  // received DATA payloads, front partly read
  size_t front_off = 0;
  uint64_t buffered = 0;
  uint64_t granted = 0, received = 0, consumed = 0;
  bool ended = false, released = false;
  std::optional<Error> failure;
};

struct SendState {
  uint64_t id = 0, root = 0, size = 0;
  runtime::Context ctx = runtime::Context::Background();
  uint64_t credit = 0, granted = 0, sent = 0;
  bool ended = false;
  std::optional<Error> failure;
  // Content handed over (SendStream::HandOver), written as credit arrives
  // by whoever brings it; `flushing` while one thread writes a piece, so
  // the pieces go out in order.
  std::string handed;
  size_t handed_off = 0;
  bool flushing = false;
};

}  // namespace kivo::rpc
