// Pieces of kivo recv shared by its transfer, list and wait forms.
//
// Thread-safety: functions run on the caller's thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/cmd/kivo/content_sink.h"
#include "app/service/cmd/kivo/data_cmd.h"

namespace kivo::cli {

// Terminals take OSC 52 payloads of about 100 KB; the base64 form of this
// many bytes stays just under that.
inline constexpr int64_t kOsc52MaxBytes = 74'000;

// The recv usage text without its trailing line feeds.
std::string RecvUsage();
Status RunReceiveWait(const Ctx& ctx, api::Client& client, const Args& args);

// ESC ] 52 ; c ; base64 BEL on `f` when `terminal`; larger texts than
// kOsc52MaxBytes are refused with a message saying so.
Status WriteOsc52(std::FILE* f, bool terminal, std::string_view text);
Status CopyToTerminal(std::string_view text);

// The first part of kind "file" or with an image MIME type, else 0.
int PickFilePart(const api::HistoryItem& item);
// One part of a history item to standard output, unchanged.
Status StreamPart(const Ctx& ctx, api::Client& client, const api::HistoryItem& item, int part);
// Exports the item into `dir` (made absolute) and returns the paths written.
Result<std::vector<std::string>> ExportInto(const Ctx& ctx, api::Client& client, const std::string& id,
                                            const std::string& dir);

}  // namespace kivo::cli
