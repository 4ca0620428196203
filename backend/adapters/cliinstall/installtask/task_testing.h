#pragma once
// Test seams of the install task: the shared HTTP transport (tests trust the
// loopback mirror's own CA through it) and the free-space query.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::cliinstall::installtask {

// Replaces the shared transport of the direct sources; null restores the
// program's own on next use.
void SetSharedTransportForTest(std::shared_ptr<netproxy::RoundTripper> transport);

// Replaces the free-space query of the preflight stage; empty restores it.
void SetDiskFreeForTest(std::function<Result<uint64_t>(const std::filesystem::path&)> query);

}  // namespace zolt::cliinstall::installtask
