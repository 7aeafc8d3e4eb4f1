#include "app/service/cmd/kivo/commands.h"
namespace kivo::cli {
int RunInit(const Args&, bool) { return 1; }  // not built yet
int RunMigration(const Args&) { return 1; }  // not built yet
Status RunCloudCmd(const Ctx&, std::string_view, const Args&, bool) { return Fail(Error::New("not available in this build yet")); }
}
