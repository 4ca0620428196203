#include "shell/pagescript/pagescript.h"

#include "shell/pagescript/scripts_generated.h"

namespace zolt::pagescript {

assetserver::RuntimeAssets RuntimeAssets() { return {std::string(kIpcJs), std::string(kRuntimeJs)}; }

}  // namespace zolt::pagescript
