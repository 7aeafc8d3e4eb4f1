/*
 * One table drives both lookups: Failure and StatusMessage walk kRows from the top and take the
 * first row whose kind the error matches, while FailureCode turns Failure's result into text. The
 * absence of an error and an error that matches no row are settled outside the loops.
 */
#include "app/desktop/internal/quickpanel/errors.h"

#include "internal/clipboardintegration/tracked.h"

namespace kivo::quickpanel {
namespace {

using api::ClipboardFailure;

struct Row {
  const ErrorKind* kind;
  ClipboardFailure failure;
  const char* message;
};

// In the order Failure tests them.
const Row kRows[] = {
    {&kErrUnsupported, ClipboardFailure::kUnsupported, "当前桌面会话不支持自动粘贴。请使用复制。"},
    {&kErrPermission, ClipboardFailure::kPermission, "自动粘贴需要系统辅助功能权限。请在系统设置中授权后重试。"},
    {&kErrProtected, ClipboardFailure::kProtected, "原应用启用了安全输入。请使用复制。"},
    {&kErrFocus, ClipboardFailure::kFocus, "原应用未取得焦点，或按键尚未松开。未发送粘贴指令。"},
    {&clipboardintegration::kErrNoPlainText, ClipboardFailure::kPlain, "此记录没有纯文本表示。请使用普通粘贴或复制。"},
    {&clipboardintegration::kErrClipboardChanged, ClipboardFailure::kClipboard, "剪贴板已变化。未发送粘贴指令。"},
    {&kErrInput, ClipboardFailure::kInput, "系统未确认发送粘贴指令。请检查目标应用后重试。"},
    {&kErrServiceUnavailable, ClipboardFailure::kTarget, "Kivo 服务不可用。未发送粘贴指令。"},
    {&kErrTarget, ClipboardFailure::kTarget, "未找到原应用。请从其他应用使用全局快捷键打开面板。"},
};

// For errors that match no row, such as kErrBusy; their code is still "target".
constexpr const char* kMsgOther = "操作未能确认完成。请检查剪贴板后重试。";

}  // namespace

ClipboardFailure Failure(const std::optional<Error>& err) {
  if (!err) return ClipboardFailure::kNone;
  for (const Row& r : kRows) {
    if (err->Is(*r.kind)) return r.failure;
  }
  return ClipboardFailure::kTarget;
}

std::string FailureCode(const std::optional<Error>& err) { return std::string(api::ClipboardFailureCode(Failure(err))); }

std::string StatusMessage(const std::optional<Error>& err) {
  // Reads the last row, so kErrTarget must stay at the end of kRows.
  if (!err) return kRows[std::size(kRows) - 1].message;
  for (const Row& r : kRows) {
    // The message cannot be derived from the failure, because two rows share kTarget but differ in
    // text.
    if (err->Is(*r.kind)) return r.message;
  }
  return kMsgOther;
}

}  // namespace kivo::quickpanel
