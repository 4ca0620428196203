#pragma once
// The one adapter between the engine supervisor and the sidecar module's
// `Supervisor` port. It forwards the lifecycle operations, flattens the
// supervisor's status variants into one `Status`, builds the endpoint record
// the clients and the page use, and passes every diagnostic text through the
// redaction module before it leaves the supervisor. The adapter keeps no
// state: every call reads the supervisor afresh, from any thread.
//
//   supervisorport::InstallSupervisorAdapters();   // once, at program start
//   auto port = service::RegisteredSupervisorAdapters().port(supervisor.get());
//
// Each slot, once installed:
//   port      a port over a present supervisor, which must outlive every port
//             made from it; null for a null supervisor.
//   status    the flat status of a status value; the zero Status (empty kind)
//             for a null one.
//   endpoint  the endpoint of a present supervisor with its token even while
//             the engine does not serve (waits up to about 8 s for the first
//             status decision); the zero Endpoint for a null one.
// The port's own Endpoint drops the token (null) unless the engine serves.

namespace zolt::sidecar::supervisorport {

// Registers the port factory, the status converter and the endpoint resolver
// in the sidecar service's slots. Call once at program start, before any
// module is built and before any reader of the slots runs.
void InstallSupervisorAdapters();

}  // namespace zolt::sidecar::supervisorport
