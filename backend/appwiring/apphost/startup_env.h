#pragma once
// The process environment as the program shapes it at start-up, before any
// child process or background task reads it: the log level of the release
// channel and the proxy variables moved out of the desktop's own way.
// Thread-safety: call on the main thread while no other thread runs.
#include <string>
#include <string_view>

namespace zolt::apphost {

// When ZOLT_LOG_LEVEL is blank and `version` is on the "pre" channel, sets
// ZOLT_LOG_LEVEL=debug and the process log level to debug at once. True when
// it did.
bool ApplyChannelLogDefault(std::string_view version);

// Removes the eight proxy variables from the environment, keeping their
// values for the engine under ZOLT_DAEMON_PROXY_<KIND>, and sets NO_PROXY and
// no_proxy to the loopback and private ranges when both are empty. Nothing
// when ZOLT_KEEP_PROXY is exactly "1".
void ClearLoopbackProxyEnv();

}  // namespace zolt::apphost
