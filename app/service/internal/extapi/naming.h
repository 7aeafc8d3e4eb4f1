// How the external API names and types the parts it shows: file parts get
// a safe file name and a media type that cannot pass for the service's own
// directory records; Content-Disposition carries the name in a form any
// client parses.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::extapi {

struct PartView {
  int index = 0;
  std::string kind, name, mime;
  int64_t size = 0;
};

bool ValidFilename(std::string_view name);
std::string SafeFileMime(std::string_view mime);
PartView ViewPart(int index, std::string_view kind, std::string_view mime, std::string_view name,
                  int64_t size);
// "attachment", or with a filename parameter: a bare token, a quoted
// string, or the RFC 2231 UTF-8 form for names outside printable ASCII.
std::string AttachmentDisposition(std::string_view name);

}  // namespace kivo::extapi
