#include "app/desktop/internal/quickpanel/errors.h"

#include "internal/clipboardintegration/tracked.h"

namespace kivo::quickpanel {
namespace {

struct Row {
  const ErrorKind* kind;
  const char* code;
  const char* message;
};

// In the order FailureCode tests them.
const Row kRows[] = {
    {&kErrUnsupported, "unsupported", "当前桌面会话不支持自动粘贴。请使用复制。"},
    {&kErrPermission, "permission", "自动粘贴需要系统辅助功能权限。请在系统设置中授权后重试。"},
    {&kErrProtected, "protected", "原应用启用了安全输入。请使用复制。"},
    {&kErrFocus, "focus", "原应用未取得焦点，或按键尚未松开。未发送粘贴指令。"},
    {&clipboardintegration::kErrNoPlainText, "plain", "此记录没有纯文本表示。请使用普通粘贴或复制。"},
    {&clipboardintegration::kErrClipboardChanged, "clipboard", "剪贴板已变化。未发送粘贴指令。"},
    {&kErrInput, "input", "系统未确认发送粘贴指令。请检查目标应用后重试。"},
    {&kErrServiceUnavailable, "target", "Kivo 服务不可用。未发送粘贴指令。"},
    {&kErrTarget, "target", "未找到原应用。请从其他应用使用全局快捷键打开面板。"},
};

constexpr const char* kMsgOther = "操作未能确认完成。请检查剪贴板后重试。";

}  // namespace

std::string FailureCode(const std::optional<Error>& err) {
  if (!err) return "";
  for (const Row& r : kRows) {
    if (err->Is(*r.kind)) return r.code;
  }
  return "target";
}

std::string StatusMessage(const std::optional<Error>& err) {
  if (!err) return kRows[std::size(kRows) - 1].message;
  for (const Row& r : kRows) {
    if (err->Is(*r.kind)) return r.message;
  }
  return kMsgOther;
}

}  // namespace kivo::quickpanel
