#pragma once
// The page's side of the bound engine object in tests: a member called by
// name with one JSON request, as the dispatcher calls it, and the fields of
// the error text it answers.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "shell/bindings/bindings.h"
#include "shell/bindings/describe.h"

namespace zolt::sidecar::api::testing {

struct PageAnswer {
  nlohmann::json result;
  std::string error;  // "<none>" for none.
};

// "bindings.SidecarAPI.<method>" with one JSON request, as most members take.
class Page {
 public:
  explicit Page(SidecarAPI& api) : bindings_(logger_, {shell::bindings::Bind(&api)}, {}) {}

  PageAnswer Call(const std::string& method, const nlohmann::json& request) { return CallArgs(method, {request}); }

  // A member with any number of JSON arguments (none by default).
  PageAnswer CallArgs(const std::string& method, const std::vector<nlohmann::json>& args = {}) {
    auto bound = bindings_.db().GetMethod("bindings.SidecarAPI." + method);
    if (bound == nullptr) return {nullptr, "not registered: " + method};
    Result<shell::bindings::DecodedArgs> parsed = bound->ParseArgs(args);
    if (!parsed) return {nullptr, "arguments refused: " + parsed.error().Text()};
    shell::bindings::CallOutcome outcome = bound->Call(*parsed);
    return {outcome.value ? std::move(*outcome.value) : nlohmann::json(nullptr),
            outcome.error ? outcome.error->Text() : "<none>"};
  }

 private:
  shell::shelllog::DefaultOutput output_;
  shell::shelllog::Logger logger_{output_};
  shell::bindings::Bindings bindings_;
};

// The error's fields as the page reads them; empty when it is no JSON object.
inline nlohmann::json ErrorFields(const std::string& text) {
  nlohmann::json fields = nlohmann::json::parse(text, nullptr, false);
  return fields.is_object() ? fields : nlohmann::json::object();
}

}  // namespace zolt::sidecar::api::testing
