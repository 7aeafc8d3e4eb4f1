// Why a desktop clipboard apply did not happen, as one typed value both
// ends share: the service turns the apply's error into a failure and
// answers its code ("failure" of POST /v1/desktop/clipboard/apply); the
// desktop reads the code back into the same failure. Neither end compares
// message text, so a reworded message cannot change which failure the user
// is told of.
//
// The two clipboard kinds are the errors an apply returns when the write
// did not happen as asked; the clipboard integration and the Quick Panel
// test for them with Is().
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kivo::api {

inline constexpr ErrorKind kErrClipboardChanged{"clipboard changed"};
inline constexpr ErrorKind kErrNoPlainText{"clipboard: no plain-text representation"};

// The codes of a paste's failure. The service's apply answers kPlain,
// kClipboard and kTarget; the others are the desktop's own (a target the
// helper could not capture travels to the panel with the same codes).
enum class ClipboardFailure {
  kNone,         // the write happened: the reply carries its mark
  kUnsupported,  // the session cannot type into another application
  kPermission,   // typing needs a permission not granted
  kProtected,    // the target has secure input on
  kFocus,        // the target did not get the focus back
  kInput,        // the system did not confirm the keystroke
  kPlain,        // the item has no plain-text form
  kClipboard,    // the clipboard did not end up holding exactly that write
  kTarget,       // any other reason
};

// "", "unsupported", "permission", "protected", "focus", "input", "plain",
// "clipboard" or "target".
std::string_view ClipboardFailureCode(ClipboardFailure f);
// The failure a reply's code names; a code this end does not know is
// kTarget, so a newer service's reason still reads as a failure.
ClipboardFailure ClipboardFailureOfCode(std::string_view code);
// The failure an apply's error stands for, by its kind anywhere in the
// error's chain: kPlain, kClipboard or kTarget.
ClipboardFailure ClipboardFailureOf(const Error& e);

}  // namespace kivo::api
