#include "backend/modules/cli-install/api/package.h"

namespace zolt::cliinstall::api {

const Error ErrInvalidID = errors::New("package_id_invalid");
const Error ErrModuleOff = errors::New("module-off");

Error MakeExitError(int code, std::string message) { return errors::Make<ExitError>(code, std::move(message)); }

}  // namespace zolt::cliinstall::api
