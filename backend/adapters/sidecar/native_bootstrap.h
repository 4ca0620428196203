#pragma once
// Internal to the supervisor's module: the supervisor's side of the native
// governance host. Each governed spawn gets one launch of the host's
// Authority; its bootstrap frame is the only thing the engine ever reads from
// its standard input, and the spawn counts as started only after the engine's
// first signed call and readiness handshake.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/sidecar/native_env.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar {

// Sentinels the back-off bookkeeping recognises inside wrapped errors.
extern const Error ErrNativeKernelNoContact;       // "native_kernel_no_contact"
extern const Error ErrNativeHandshakeIncomplete;  // "native_handshake_incomplete"

// What prepareNativeBootstrap hands the spawn: a launch and the two pipe ends
// (the read end becomes the child's standard input). Empty: ungoverned.
struct NativeBootstrap {
  std::optional<nativehost::Launch> launch;
  sys::UniqueFd read_end, write_end;
};

// Whether the child has exited; absent without a process handle.
using ExitProbe = std::function<bool()>;

}  // namespace zolt::sidecar
