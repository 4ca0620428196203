#pragma once
// Test-only: the page's side of one bound object. Calls
// "bindings.<Type>.<method>" through the registry, as the dispatcher does,
// and gives back what the page would see.
//
//   shell::bindings::BoundPage<GraphIndexAPI> page(api);
//   EXPECT_EQ(page.Call("Clear"), (shell::bindings::PageAnswer{"null", ""}));

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bindings/bindings.h"
#include "shell/bindings/describe.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::bindings {

// A call's answer: the value's JSON text ("null" when the method has no
// value) and the error text ("" for none).
struct PageAnswer {
  std::string result;
  std::string error;
  bool operator==(const PageAnswer&) const = default;
};

template <typename T>
class BoundPage {
 public:
  explicit BoundPage(T& api) : bindings_(logger_, {Bind(&api)}, {}), type_(T::Describe().type_name) {}

  // `args` is the page's argument list (a JSON array).
  PageAnswer Call(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
    auto bound = bindings_.db().GetMethod("bindings." + type_ + "." + method);
    if (bound == nullptr) return {"", "not registered: " + method};
    const std::vector<nlohmann::json> raw(args.begin(), args.end());
    Result<DecodedArgs> parsed = bound->ParseArgs(raw);
    if (!parsed) return {"", "arguments refused: " + parsed.error().Text()};
    const CallOutcome outcome = bound->Call(*parsed);
    return {outcome.value ? outcome.value->dump() : "null", outcome.error ? outcome.error->Text() : ""};
  }

 private:
  shelllog::DefaultOutput output_;
  shelllog::Logger logger_{output_};
  Bindings bindings_;
  std::string type_;
};

}  // namespace zolt::shell::bindings
