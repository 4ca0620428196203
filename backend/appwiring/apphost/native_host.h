#pragma once
// The program's one native governance host, installed as the engine
// supervisor's authority so that every engine the program starts is governed:
// it receives a launch of its own on its standard input and counts as started
// only after its signed readiness handshake.

#include "backend/adapters/sidecar/supervisor.h"

namespace zolt::apphost {

// Builds the host and its loopback listener on first use (they live as long
// as the process) and installs the host on `supervisor`. Without a listener no
// engine could call the host, so the supervisor is then left ungoverned.
void wireRecursiveNativeHost(sidecar::Supervisor& supervisor);

}  // namespace zolt::apphost
