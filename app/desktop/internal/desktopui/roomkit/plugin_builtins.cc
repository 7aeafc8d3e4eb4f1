/*
 * Holds the fixed rows for the built-in plug-ins and finds one by its id with a linear scan.
 */
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"

namespace kivo::desktopui {

std::span<const builtinPluginEntry> builtinPluginTable() {
  // Built once, on the first call, and never changed after, so the returned span and the row
  // pointers stay valid while the program runs.
  static const std::vector<builtinPluginEntry> table = {
      {"builtin.nettrell", "Nettrell 同步", "在已配对设备间点对点同步剪贴板，支持文本、图片、文件与文件夹。", "retry",
       "teal", "Sync", false, {"同步后端"}, {}},
      {"builtin.security", "敏感内容拦截",
       "自动识别剪贴板中的密钥、密码管理器内容与敏感文件，默认拦截不入库且不同步。", "shield", "purple", "Guard",
       false, {"前置拦截", "自动标注"}, {"clipboard.captured", "clipboard.received"}},
      {"builtin.preview", "智能预览", "预览网页链接、验证码、颜色、JSON 和二维码。", "link", "accent", "Enricher",
       false, {"异步富化"}, {"clipboard.saved"}},
      {"builtin.classify", "内容分类", "自动为文本、图片、文件、文件夹和链接添加基础类型标签。", "tag", "accent",
       "Annotate", false, {"自动标注"}, {"clipboard.captured", "clipboard.received"}},
      {"builtin.export", "导出", "将剪贴板中的图片原样导出为本地图片文件。", "download", "accent", "Action", true,
       {"动作"}, {}},
  };
  return table;
}

const builtinPluginEntry* builtinPluginByID(std::string_view id) {
  // Iterates by reference: the address returned must be that of the table's row, not of a loop
  // copy.
  for (const builtinPluginEntry& e : builtinPluginTable())
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace kivo::desktopui
