// Sync diagnostic records: the one record type the session protocol hands to
// the service's diagnostics, the observer that takes them, and the
// validators that fix their vocabulary.
//
// Records travel two ways. Log records (epoch 0, no kind) are handed over at
// once through LogConnection / LogTransfer and become debug lines
// ("sync.connection", "sync.transfer") when the observer logs at debug level.
// Metric records carry the observer's epoch and a kind and go to RecordSync.
// The observer drops whatever fails its validator, so every producer keeps
// to the words below.
//
// Thread-safety: Record is a value; the validators are pure. An Observer is
// called from any thread of the session protocol and must be safe for that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/runtime/clock.h"

namespace kivo::syncdiag {

struct Record {
  uint64_t Epoch = 0;
  std::string Kind;
  std::string Phase;
  std::string Direction;
  std::string Result;
  std::string Reason;
  bool Expected = false;
  runtime::Duration Duration{0};
  runtime::Duration WriteSlotWait{0};
  runtime::Duration BodyDuration{0};
  runtime::Duration AckWait{0};
  std::string ReceiptStage;
  std::string Path;
  std::string From;
  std::string To;
  std::string ContentKind;
  int64_t Declared = 0;
  int64_t Bytes = 0;
};

// The metric side of the observer. SyncEpoch is 0 while metrics are off.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void RecordSync(const Record& r) = 0;
  virtual uint64_t SyncEpoch() = 0;
  virtual void WakeSync() = 0;
};

// Optional log sides; an observer offers each or not, independently.
class ConnectionLogger {
 public:
  virtual ~ConnectionLogger() = default;
  virtual void LogSyncConnection(const Record& r) = 0;
};
class TransferLogger {
 public:
  virtual ~TransferLogger() = default;
  virtual void LogSyncTransfer(const Record& r) = 0;
};

// Hand a log record to the observer's log side when it has one; an
// exception escaping the observer is swallowed (diagnostics never fail the
// protocol).
void LogConnection(Observer* o, const Record& r);
void LogTransfer(Observer* o, const Record& r);

bool ValidConnectionLog(const Record& r);
bool ValidTransferLog(const Record& r);
bool Valid(const Record& r);

// Word sets shared with the producers.
bool IsReason(std::string_view w);
bool IsExpectedReason(std::string_view w);
bool IsPath(std::string_view w);
bool IsKnownPath(std::string_view w);

}  // namespace kivo::syncdiag
