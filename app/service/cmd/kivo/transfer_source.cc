/*
 * Passes the check to webtransfer and moves its reason and message into SourceCheck.
 */
#include "app/service/cmd/kivo/transfer_source.h"

#include "internal/webtransfer/ticket.h"

namespace kivo::cli {

SourceCheck SourceProblem(std::string_view text) {
  auto p = webtransfer::SourceProblem(text);
  return {std::move(p.reason), std::move(p.message)};
}

}  // namespace kivo::cli
