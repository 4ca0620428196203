#pragma once
// What the OfficeCLI readiness service hands to the session MCP server once a
// managed OfficeCLI generation is installed and smoke-tested, and the three
// operations through which the server makes the engine use it. The server
// implements ManagedRegistrar; the readiness service only calls it.
//
// Thread-safety: implementations take calls from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::officecli {

// A smoke-tested generation ready to be registered.
struct ManagedCandidate {
  std::string GenerationID;
  std::string Version;
  std::string Command;                     // The generation's OfficeCLI executable.
  std::map<std::string, std::string> Env;  // Environment the generation needs.
  std::string SourceUsed;
  std::chrono::system_clock::time_point SmokeCheckedAt;  // Last passed smoke test; zero: none.
};

// What a successful registration left in the engine.
struct ManagedRegistration {
  std::string Generation;        // The registered generation id.
  uint64_t ConfigGeneration = 0;  // The configuration generation after this registration.
  uint64_t AppliedGeneration = 0;  // The generation the engine had applied at the end.
  std::chrono::system_clock::time_point LiveCheckedAt;  // The passed live test; zero: none.
};

// Errors of all three are ManagedRegistrationError (probe.h) with the stage
// "quiesce", "live" or "resume", or plain errors before any stage began.
class ManagedRegistrar {
 public:
  virtual ~ManagedRegistrar() = default;
  // Stops the bridge from using the current generation and disables the
  // engine's "zolt-officecli" entry until ResumeManagedOffice.
  virtual Result<void> QuiesceManagedOffice(const ctx::Context& context) = 0;
  // Writes the engine's entry for `candidate`, waits until the engine applied
  // it and has tested it live.
  virtual Result<ManagedRegistration> RegisterManagedOffice(const ctx::Context& context,
                                                            const ManagedCandidate& candidate) = 0;
  // Lifts a quiesce.
  virtual Result<void> ResumeManagedOffice(const ctx::Context& context) = 0;
};

}  // namespace zolt::officecli
