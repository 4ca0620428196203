#pragma once
// The engine's IM module gate, as far as the desktop can see it: the lines
// the engine prints about the gate file named in ZOLT_MANAGED_IM_GATE_FILE.
//   With the variable: "zolt gateway: channels: im module gate armed gen=<N>
//   state=<on|off>" once the file reads at start, then the file is polled
//   every 200 ms and each new content prints "… applied gen=<N> state=…".
//   Without it: "zolt gateway: channels: im module gate unarmed".
// Test knobs (behaviour.h): im_gate_silent (no gate line), im_channel_start
// (an IM channel's start line, coloured as the engine's logger prints it),
// echo_line (a text printed verbatim).

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

// Prints the start lines and starts the poller; returns at once.
void StartIMModuleGate(const GatewayState& state);

}  // namespace zolt::standin::engine
