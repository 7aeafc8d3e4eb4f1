// Temporary transfers: content the host pulls over a one-off link, written
// into a fresh directory the road hands out and delivered like any other
// receive (backend "kivo.transfer", channel "transfer", ephemeral).
//
// The host calls exactly one of Complete and Abort; a second call does not
// deliver again. Complete reports whether the content became a received
// entry: a refused delivery is an error, never a silent nothing.
//
// Thread-safety: an inbox may be completed from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/road/receive.h"

namespace kivo::engine::road {

struct TransferPart {
  bool file = false;
  std::string mime;
  std::string name;
  int64_t size = 0;
};

struct TransferOffer {
  std::string transfer_id;
  std::string view;
  std::vector<TransferPart> parts;
};

struct TransferContent {
  struct Representation {
    std::string mime;
    std::string data;
  };
  struct File {
    std::string name;
    std::string path;
    int64_t size = 0;
  };
  std::vector<Representation> representations;
  std::vector<File> files;
};

class TransferInbox {
 public:
  TransferInbox(std::string dir, std::shared_ptr<Admission> admission)
      : dir_(std::move(dir)), admission_(std::move(admission)) {}
  const std::string& Dir() const { return dir_; }
  // Delivers what the host wrote; "unavailable" when the delivery refused it.
  Status Complete(const TransferContent& content);
  // Removes the directory and gives the reservation back.
  void Abort();

 private:
  std::string dir_;
  std::shared_ptr<Admission> admission_;
};

}  // namespace kivo::engine::road
