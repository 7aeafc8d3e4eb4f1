// The history records of the local API as the node makes them from the
// engine's: items with the name of the device they came from, pages,
// search pages, and part readers that give their content lease back when
// they are closed.
//
// Thread-safety: the conversions are pure functions; a PartReader is used
// by one reader at a time, and may be closed from another task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/history_records.h"
#include "engine/search_records.h"
#include "internal/localapi/records_history.h"
#include "internal/wire/stream.h"

namespace kivo::host {

// Device id -> the user's name for it, else its reported name.
using DeviceNames = std::map<std::string, std::string, std::less<>>;

// The local API item: `device_name` only for an origin device in `names`;
// lists always present (sync targets may be empty and are then left out).
api::HistoryItem ApiHistory(const engine::HistoryItem& item, const DeviceNames& names);
api::HistoryPage ApiHistoryPage(const engine::HistoryPage& page, const DeviceNames& names);
// Search hits carry stored rows; `to_public` makes each the engine's item
// (with its parts' availability) before it is converted like the others.
api::HistorySearchPage ApiSearchPage(const engine::HistorySearchPage& page, const DeviceNames& names,
                                     const std::function<engine::HistoryItem(const store::HistoryItem&)>& to_public);

// A part's bytes under a content lease: reads pass through; Close closes
// the reader, then releases the lease (with a fresh background context)
// and answers the reader's close. Dropping it unclosed closes it.
class PartReader final : public wire::ReadCloser {
 public:
  PartReader(std::unique_ptr<wire::ReadCloser> inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  ~PartReader() override { (void)Close(); }
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;
  Result<size_t> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  Status Close() override;

 private:
  std::unique_ptr<wire::ReadCloser> inner_;
  std::function<void()> release_;
  bool closed_ = false;
};

// One part of a history item opened for reading.
struct HistoryPartContent {
  std::string mime;
  std::string name;
  int64_t size = 0;
  std::unique_ptr<PartReader> reader;
};

}  // namespace kivo::host
