#pragma once
// The verified integration relay: the one gateway relay through which the
// typed integration calls reach the engine, whose endpoint is handed out only
// after a proof that the process answering at the supervisor's address is the
// engine the supervisor runs and that it holds the same token. A stranger that
// took the port, or a stale engine of an earlier start, receives neither the
// token nor any typed request; the proof itself sends no credentials.
//
// The proof: two instance proofs (GET /healthz) around one local token reply
// (GET /api/local-token), each on a fresh loopback connection within 2 s and
// read to at most 4096 bytes. Both instance proofs must name the same PID (the
// supervised child's, unless the engine was adopted), a growing uptime and
// start times within 2 s of each other; the local token must equal the
// endpoint's token (compared in constant time). A refused proof is held for
// 2 s, or until the supervisor's status or endpoint changes: while held, calls
// fail at once without contacting the engine.
//
// The supervisor is reached through the registered supervisor adapters
// (service/port.h); without them every proof fails.
//
// Thread-safety: both functions from any thread; the relay as its header says.

#include <memory>
#include <string>

#include "backend/contract/clock/clock.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::relay {

// The relay for the integration calls: requests up to 16 MiB, answers up to
// 64 MiB, 300 s per call, a proven endpoint kept for 2 s and used only while
// the supervisor (may be null: never ready) reports a running or adopted
// engine. Resolutions run the proof.
std::unique_ptr<GatewayHTTPRelay> NewIntegrationRelay(sidecar::Supervisor* supervisor);
// The same on `clock` (a fake one moves the endpoint's lifetime and the
// refusal hold). `clock` must outlive the relay.
std::unique_ptr<GatewayHTTPRelay> NewIntegrationRelayForTest(sidecar::Supervisor* supervisor,
                                                             const clock::Clock& clock);

struct VerifiedBase {
  std::string base_url{};
  std::string token{};
  bool ok = false;
};

// One proof with nothing remembered from earlier ones: the engine's base URL
// and token when the proof succeeds (with a token that is not blank), else
// empty texts and false. Waits up to 8 s for a running engine (none without a
// supervisor), then up to four loopback requests of 2 s each.
VerifiedBase VerifiedEndpoint(sidecar::Supervisor* supervisor);

// One proof of a given endpoint (its base URL and token, for a caller pinned
// to an address it read earlier) against the engine the supervisor runs now,
// nothing remembered and no waiting for a running engine: true when it passes
// with a token that is not blank. Up to four loopback requests of 2 s each.
bool ProveEndpoint(sidecar::Supervisor* supervisor, const service::Endpoint& endpoint);

}  // namespace zolt::sidecar::relay
