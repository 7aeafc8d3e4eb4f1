// Backend send sets: the parts of a clip that one sync backend may send
// under its policy, with their own parts hash and total.
//
// A file part or a directory snapshot falls under the policy's Files; a
// representation of exactly one of the image formats below under Images;
// every other part (also "image/bmp") under Text. Without the originals
// flag, which only the built-in peer transport gets, original-image
// representations (every image format but PNG) are left out, so such a
// backend sends the PNG rendering of a copied image only.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/road/content.h"
#include "engine/settings.h"

namespace kivo::engine::road {

struct SendSet {
  std::vector<PartRec> parts;  // in the content's part order
  std::string hash;            // parts hash; empty when no part was chosen
  int64_t total = 0;
};

bool IsSendSetImageFormat(std::string_view mime);
SendSet BuildBackendSendSet(const ContentObj& c, const BackendSyncPolicy& policy, bool originals);

}  // namespace kivo::engine::road
