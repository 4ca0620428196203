#pragma once
// The engine's private computer-use route, with a permit of its own:
//   POST /api/internal/computer-use/v1/control   x-zolt-computer-use-credential = ZOLT_CU_GOVERNANCE_SECRET
// A request without that credential (or with another producer_id than
// ZOLT_CU_GOVERNANCE_PRODUCER) gets 401 "computer-use.unauthorized"; a body
// that is not a request 400 "computer-use.invalid_request". Otherwise:
//   prepare   without expected_activation: a new activation "act-<n>" for the
//             operation, active, fact "started"; 409 "computer-use.busy" while
//             another operation holds an unreleased permit. With
//             expected_activation: 409 "computer-use.stale_owner" unless it
//             is the current one.
//   exchange  the state, and the facts above its ack_sequence.
//   revoke    409 "computer-use.stale_owner" for an operation that holds no
//             permit; else fact "stopped", inactive, activation null,
//             resources released.
// Every answer: {"producer_id", "activation" (text or null), "active",
// "resources_released", "gap", "facts" (list of {sequence, session_id,
// operation_id, activation, mode, kind})}.
//
// With the test switch, PUT /api/standin/computer-use takes the knobs
//   {"never_active": bool}   a new permit never becomes active (no "started")
//   {"release_facts": n}     the next n answers after a release still bring one new fact each
//   {"gap": bool}            every answer reports an audit gap
// Stopping to answer, slow answers and refusal bodies are scripted replies
// (scripted.h) on the route; every request is recorded (recorder.h).

#include "standins/engine/routes.h"

namespace zolt::standin::engine {

void RegisterComputerUseRoutes(RouteTable& table, bool test_switch);

}  // namespace zolt::standin::engine
