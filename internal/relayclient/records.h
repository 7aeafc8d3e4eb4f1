// JSON forms of the relay API records (internal to relayclient; the
// test relay writes them through the same functions).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include "internal/relayclient/client.h"

namespace kivo::relayclient::records {

std::optional<CreateTransferResponse> ParseCreateTransferResponse(std::string_view body);
std::optional<ChunkUploadGrant> ParseChunkUploadGrant(std::string_view body);
std::optional<ChunkUploadGrant> ChunkUploadGrantFromJson(const nlohmann::json& j);
std::optional<PresignedDownload> ParsePresignedDownload(std::string_view body);
std::optional<PresignedDownload> PresignedDownloadFromJson(const nlohmann::json& j);
std::optional<std::vector<TransferSummary>> ParseTransferList(std::string_view body);

nlohmann::ordered_json ToJson(const CreateTransferResponse& r);
nlohmann::ordered_json ToJson(const ChunkUploadGrant& g);
nlohmann::ordered_json ToJson(const PresignedDownload& g);
nlohmann::ordered_json ToJson(const TransferSummary& s);

}  // namespace kivo::relayclient::records
