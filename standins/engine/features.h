#pragma once
// Test-only: the features the health answer announces.
//   GET /api/standin/features   {"features":[...]}
//   PUT /api/standin/features   {"features":[<text>,...]} replaces the list; 400 "bad_features"
//                               for any other body (then nothing changes).
// A test takes a feature away to see how the desktop treats an engine that
// lacks it.

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterFeaturesKnob(RouteTable& table, GatewayState& state);

}  // namespace zolt::standin::engine
