#pragma once
// The shell's two page scripts: the IPC shim that gives the page
// `window.PavixInvoke`, and the page runtime built on it (`window.runtime`,
// `window.pavix`, and the call proxies under `window.zolt`, reached as
// package, type, method: `window.zolt.bindings.DemoAPI.Add(1, 2)`).
#include "shell/assetserver/asset_server.h"

namespace zolt::pagescript {

// The scripts for the asset server.
assetserver::RuntimeAssets RuntimeAssets();

}  // namespace zolt::pagescript
