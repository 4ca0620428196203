#pragma once
// Writing the engine's configuration, as the services that change it see the
// writer: single keys, or one transaction over the whole store. The engine
// module's implementation provides the writers; services hold them through
// these interfaces only.
//
// Thread-safety: implementations accept calls from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::service {

class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  // The value of `key`; nullopt when the store has no such key.
  virtual Result<std::optional<std::string>> GetConfig(const ctx::Context& context, std::string_view key) = 0;
  virtual Result<void> PutConfig(const ctx::Context& context, std::string_view key, std::string_view value) = 0;
  virtual Result<void> UnsetConfig(const ctx::Context& context, std::string_view key) = 0;
};

class ConfigStoreMutator {
 public:
  // Edits the store, a JSON object with text keys, in place; its error fails
  // the mutation.
  using Edit = std::function<Result<void>(nlohmann::json& store)>;

  virtual ~ConfigStoreMutator() = default;
  // Runs `edit` on the store and keeps its result, as one transaction.
  virtual Result<void> MutateConfigStore(const Edit& edit) = 0;
};

// Both: key by key, or the whole store in one transaction.
class ConfigTransactionalWriter : public ConfigWriter, public ConfigStoreMutator {};

class ConfigWriterResolver {
 public:
  virtual ~ConfigWriterResolver() = default;
  // The writer for the engine that is current now.
  virtual Result<std::shared_ptr<ConfigWriter>> ResolveConfigWriter(const ctx::Context& context) = 0;
};

}  // namespace zolt::sidecar::service
