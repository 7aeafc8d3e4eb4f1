// The readers of history parts, received content and annotation assets as
// the local API server streams them. Dropping a stream drops its reader,
// which releases what that reader holds (a content lease, an open file).
//
// Thread-safety: one stream is read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "app/service/internal/server/port_types.h"
#include "engine/history_records.h"
#include "internal/wire/stream.h"

namespace kivo::host {

// An engine reader, which reports its end as 0 bytes.
class ByteReaderStream final : public server::ByteStream {
 public:
  explicit ByteReaderStream(std::unique_ptr<engine::PartByteReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<engine::PartByteReader> r_;
};

// A wire reader, which reports its end as the kEOF error.
class ReadCloserStream final : public server::ByteStream {
 public:
  explicit ReadCloserStream(std::unique_ptr<wire::ReadCloser> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    auto n = r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (!n) {
      if (n.error().Is(wire::kEOF)) return size_t{0};
      return Fail(n.error());
    }
    return *n;
  }

 private:
  std::unique_ptr<wire::ReadCloser> r_;
};

}  // namespace kivo::host
