#pragma once
// Request payloads of session import for tests.

#include <string>

#include <nlohmann/json.hpp>

namespace zolt::sessionimport {

// An import_prepare payload on binding `id` under `authority` (its epoch and
// serials), for the session `session`.
inline nlohmann::json PreparePayload(const std::string& id, const std::string& source, const nlohmann::json& authority,
                                     const std::string& session) {
  return {{"prepare",
           {{"bindingId", id},
            {"operationId", "op-" + session},
            {"publicationId", "pub-" + session},
            {"sessionId", session},
            {"source", source},
            {"messageCount", 3},
            {"epoch", authority["epoch"]},
            {"nativeGeneration", 1},
            {"baseRevocationSerial", authority["baseRevocationSerial"]},
            {"extendedRevocationSerial", authority["extendedRevocationSerial"]}}}};
}

}  // namespace zolt::sessionimport
