#include "app/service/cmd/kivo/commands.h"
namespace kivo::cli {
int RunInit(const Args&, bool) { return 1; }  // not built yet
int RunMigration(const Args&) { return 1; }  // not built yet
Status RunCloudCmd(const Ctx&, std::string_view, const Args&, bool) { return Fail(Error::New("not available in this build yet")); }
Status RunLogLevels(const Ctx&, api::Client&, const Args&) { return Fail(Error::New("not available in this build yet")); }
Status RunLogExport(const Ctx&, const Args&) { return Fail(Error::New("not available in this build yet")); }
Status RunExternalAPI(const Ctx&, std::string_view, const Args&) { return Fail(Error::New("not available in this build yet")); }
}
