#pragma once
// The engine configuration writer the messaging set-up uses: single keys are
// read and written through the engine's configuration route (/api/config),
// so that the running engine applies them itself; a group of keys changes
// in one transaction on the "config" section of the agent home's
// settings.json, which the engine reads. A writer can be pinned to the
// engine endpoint of the moment (ResolveConfigWriter), so that a series of
// writes all reach the same engine instance.
//
//   auto writer = configwriter::NewGatewayConfigTransactionalWriter(&supervisor, agent_home);
//   TRY(writer->PutConfig(context, "whatsapp.enabled", "true"));
//   TRY(writer->MutateConfigStore([](nlohmann::json& store) { ...; return Ok(); }));
//
// The bearer token goes only to an engine proven to be the one the
// supervisor runs (the verified relay's proof, run at most once in 2 s per
// address), on a client that never uses a proxy nor follows a redirect;
// anything else at the address gets no request at all. Nothing is logged
// (values may be secrets) and nothing is retried.
//
// Errors (texts): "gateway endpoint is not configured", relay's
// ErrEndpointNotReady (the address failed the proof), "gateway config read
// failed: HTTP <status>" (unwraps to the engine's KernelError), the
// capability-pending error of a 403 "capability_not_granted"/"policy_locked",
// "gateway config value \"<key>\" is redacted", "gateway config write failed:
// <engine's text>", "gateway config write failed: HTTP <status>", the
// bounded-read error labelled "gateway config response" (over 1 MiB),
// "gateway config transaction is not bound to an agent directory", and the
// transport's and the settings transaction's own.
//
// Thread-safety: any thread; writers share only their HTTP client and proof
// cache.

#include <filesystem>
#include <memory>

#include "backend/modules/sidecar/service/config_writer.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::configwriter {

// A writer over `supervisor` (may be null: no engine) and `agent_home`. It
// also offers service::ConfigWriterResolver.
std::shared_ptr<service::ConfigTransactionalWriter> NewGatewayConfigTransactionalWriter(
    sidecar::Supervisor* supervisor, std::filesystem::path agent_home);

}  // namespace zolt::sidecar::configwriter
