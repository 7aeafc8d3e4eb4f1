// The Quick Panel's failures: each a fixed error kind with the failure it
// stands for (api::ClipboardFailure, whose code other processes see: the
// panel activation, the service's clipboard reply) and the whole-sentence
// status message the panel shows.
//
// The no-plain-text and clipboard-changed failures are the clipboard
// integration's own kinds, so a failure from either clipboard applier maps
// to its code without translation.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/localapi/clipboard_failure.h"

namespace kivo::quickpanel {

inline constexpr ErrorKind kErrUnsupported{"quick panel: unsupported session"};
inline constexpr ErrorKind kErrPermission{"quick panel: permission required"};
inline constexpr ErrorKind kErrProtected{"quick panel: secure input enabled"};
inline constexpr ErrorKind kErrFocus{"quick panel: target focus changed"};
inline constexpr ErrorKind kErrInput{"quick panel: input unavailable"};
inline constexpr ErrorKind kErrTarget{"quick panel: target unavailable"};
// The service could not be reached or would not enable its clipboard:
// code "target", with a message of its own.
inline constexpr ErrorKind kErrServiceUnavailable{"quick panel: service unavailable"};
inline constexpr ErrorKind kErrBusy{"quick panel: operation in progress"};

// The failure an error stands for, by its kind anywhere in its chain:
// kTarget for an error of no other kind, kNone for none.
api::ClipboardFailure Failure(const std::optional<Error>& err);
// Its code: "unsupported", "permission", "protected", "focus", "plain",
// "clipboard", "input", or "target" for any other error; "" for none.
std::string FailureCode(const std::optional<Error>& err);

// The status message of an error (untranslated source text); without an
// error the target-unavailable text, which only Open shows.
std::string StatusMessage(const std::optional<Error>& err);

inline constexpr const char* kMsgCopied = "已复制";
inline constexpr const char* kMsgPasteSent = "已发送粘贴指令";

}  // namespace kivo::quickpanel
