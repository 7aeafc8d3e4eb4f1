// JSON forms of the local API records that the service writes. The
// records are the client's (internal/localapi); the client decodes them,
// the service encodes them here, key for key in the same order, leaving out
// what the record leaves out when empty.
//
// Thread-safety: pure functions.
#pragma once

#include "app/service/internal/server/reply.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_history.h"
#include "internal/localapi/records_service.h"

namespace kivo::server {

Json ToJson(const api::PeerStatus& v);
Json ToJson(const api::PendingPeer& v);
Json ToJson(const api::DeviceStatus& v);
Json ToJson(const api::PairResult& v);
Json ToJson(const api::Code& v);
Json ToJson(const api::Candidate& v);
Json ToJson(const api::SyncBackendInfo& v);
Json ToJson(const api::HistoryItem& v);
Json ToJson(const api::HistoryPage& v);
Json ToJson(const api::FolderListing& v);
Json ToJson(const api::Action& v);
Json ToJson(const api::ClipboardView& v);
Json ToJson(const api::FileCacheState& v);
Json ToJson(const api::Event& v);

template <class T>
Json ListToJson(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(ToJson(e));
  return out;
}

}  // namespace kivo::server
