// The sending side's HTTP handler of one LAN direct transfer: the manifest
// in pages, large files by 4 MiB chunks with a BLAKE3 digest each (as a
// trailer after the data, or as a header of a HEAD answer), and small files
// in batches of records. Paths are "/v1/transfers/<id>" followed by
// "/manifest", "/files/<file id>/chunks/<index>" or "/batch"; every request
// must carry "Authorization: Bearer <token>", checked before anything else.
//
// A source file is verified before it is opened and again after its bytes
// were read, so a file that changes while it is served is never passed off
// as the offered one: the answer is 409 or ends with the trailer
// "X-Kivo-Error: source_changed".
//
// Owner and threads: the coordinator makes one handler per outgoing
// transfer; it is immutable, and the transport calls it for many requests
// at once, so the Source's functions must be safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/landirect/http.h"
#include "internal/landirect/payload_wire.h"

namespace kivo::landirect {

// A readable source file. ReadAt reads at most out.size() bytes at
// `offset`; a count below out.size() means the end of the file was reached.
class ReadAtCloser {
 public:
  virtual ~ReadAtCloser() = default;
  virtual Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) = 0;
};

struct Source {
  std::vector<Entry> entries;
  std::function<Result<std::unique_ptr<ReadAtCloser>>(const runtime::Context&, uint32_t id)> open;
  // Fails once the file no longer is what its entry describes.
  std::function<Status(const runtime::Context&, uint32_t id)> verify;
  std::function<void(int64_t)> verified_progress;  // optional
  std::function<void()> activity;                  // optional
};

// kErrInvalidPayload for a transfer id that is not 32 hexadecimal digits,
// an empty token, a missing open or verify, or entries the index refuses.
Result<std::shared_ptr<Handler>> NewHandler(std::string_view transfer_id, std::string token, Source source);

}  // namespace kivo::landirect
