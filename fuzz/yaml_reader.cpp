// config.yaml, auth.yaml and a tool's hosts.yml as the YAML reader takes them
// in: it must never crash, recurse without end or blow up memory.

#include <nlohmann/json.hpp>

#include "backend/adapters/cfgyaml/yaml_file.h"
#include "fuzz/scratch.h"

namespace cfgyaml = zolt::cfgyaml;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::filesystem::path path = zolt::fuzz::ScratchDir() / "config.yaml";
  zolt::fuzz::WriteFile(path, zolt::fuzz::AsText(data, size));
  if (const auto m = cfgyaml::ReadYAMLFile(path)) (void)cfgyaml::YAMLInstanceField(*m, "slack", "work", "token");
  return 0;
}
