/*
 * Translates failures to codes and back by scanning one shared table, so both directions agree on
 * each pair, and sorts an apply's error into a failure by its kind. Whatever finds no match
 * becomes kTarget.
 */
#include "internal/localapi/clipboard_failure.h"

#include <array>
#include <utility>

namespace kivo::api {
namespace {

constexpr std::array<std::pair<ClipboardFailure, std::string_view>, 9> kCodes{{
    {ClipboardFailure::kNone, ""},
    {ClipboardFailure::kUnsupported, "unsupported"},
    {ClipboardFailure::kPermission, "permission"},
    {ClipboardFailure::kProtected, "protected"},
    {ClipboardFailure::kFocus, "focus"},
    {ClipboardFailure::kInput, "input"},
    {ClipboardFailure::kPlain, "plain"},
    {ClipboardFailure::kClipboard, "clipboard"},
    {ClipboardFailure::kTarget, "target"},
}};

}  // namespace

std::string_view ClipboardFailureCode(ClipboardFailure f) {
  for (const auto& [failure, code] : kCodes) {
    if (failure == f) return code;
  }
  // Reached only by a value with no row, such as an integer cast to the enum; the answer equals
  // kTarget's code.
  return "target";
}

ClipboardFailure ClipboardFailureOfCode(std::string_view code) {
  for (const auto& [failure, c] : kCodes) {
    if (c == code) return failure;
  }
  return ClipboardFailure::kTarget;
}

ClipboardFailure ClipboardFailureOf(const Error& e) {
  if (e.Is(kErrNoPlainText)) return ClipboardFailure::kPlain;
  if (e.Is(kErrClipboardChanged)) return ClipboardFailure::kClipboard;
  return ClipboardFailure::kTarget;
}

}  // namespace kivo::api
