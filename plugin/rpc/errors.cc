/*
 * Builds the two error forms of the RPC and reduces an error chain to the code, retry flag and
 * delay that travel on the wire.
 */
#include "plugin/rpc/errors.h"

#include <algorithm>

#include "internal/runtime/context.h"

namespace kivo::rpc {

bool IsErrorCode(std::string_view code) {
  return std::find(kErrorCodes.begin(), kErrorCodes.end(), code) != kErrorCodes.end();
}

Error ProtoErr(std::string_view detail) {
  return Error::New(std::string(kProtocol.text) + ": " + std::string(detail))
      .WithCause(Error::Of(kProtocol));
}

bool IsProtocol(const Error& e) { return e.Is(kProtocol); }

Error RpcError(std::string_view code, bool retryable, int64_t retry_after_ms) {
  return Error::Coded(std::string(code), "plugin rpc: " + std::string(code))
      .WithRetry(retryable, retry_after_ms);
}

std::string CodeOf(const Error& e) {
  const Error* c = e.FindCoded();
  return c ? c->code() : std::string();
}

WireError ToWireError(const Error& e) {
  WireError w;
  // The coded error is looked for first, so its own code wins even when the chain also holds an
  // ended context.
  if (const Error* c = e.FindCoded()) {
    w.code = IsErrorCode(c->code()) ? c->code() : "internal";
    w.retryable = c->retryable();
    // A negative delay becomes 0; cast unchecked, -1 would turn into 18446744073709551615 ms.
    w.retry_after_ms = c->retry_after_ms() > 0 ? static_cast<uint64_t>(c->retry_after_ms()) : 0;
    return w;
  }
  if (e.Is(runtime::kDeadlineExceeded)) {
    w.code = "timeout";
  } else if (e.Is(runtime::kCanceled)) {
    w.code = "cancelled";
  } else {
    w.code = "internal";
  }
  return w;
}

}  // namespace kivo::rpc
