#pragma once
// The registry of the methods the page may call. Built once from the bound
// objects the app host hands over, before the window opens, and only read
// afterwards. Bound objects describe themselves (describe.h); nothing is found
// by reflection.
//
//   Bindings bindings(logger, {Bind(&app), Bind(&sessions)}, {Hook(&app, "Startup")});
//   std::shared_ptr<const BoundMethod> m = bindings.db().GetMethod("bindings.App.Version");
//   DecodedArgs args = TRY(m->ParseArgs(raw_args));
//   CallOutcome outcome = m->Call(args);
//
// Included by the dispatcher and the bound APIs' .cpp files, which handle JSON
// anyway.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::bindings {

struct BoundedMethodPath {
  std::string package;
  std::string struct_name;
  std::string name;

  // "<package>.<struct>.<name>"
  std::string FullName() const;
};

struct Parameter {
  std::string type_name;  // The registry's own notation; the page does not read it.
};

// A method's arguments after decoding, in a form only that method reads.
using DecodedArgs = std::shared_ptr<void>;

// What a call produced. A method without results gives neither; one with only
// an error result gives at most the error; one with a value and an error gives
// the value (its empty value when the error is set) and the error when set.
struct CallOutcome {
  std::optional<nlohmann::json> value;
  std::optional<Error> error;
};

// One callable method, bound to its object. Immutable once registered; any
// thread, concurrently (the bound method itself must allow concurrent calls).
struct BoundMethod {
  BoundedMethodPath path;
  std::vector<Parameter> inputs;
  std::vector<Parameter> outputs;
  // Decodes exactly InputCount values (the count is checked by ParseArgs).
  std::function<Result<DecodedArgs>(std::span<const nlohmann::json>)> decode;
  // Runs the method through the binding guard: a panic becomes the method's
  // PanicError, non-finite numbers are sent as 0.
  std::function<CallOutcome(DecodedArgs&)> invoke;

  std::size_t InputCount() const { return inputs.size(); }
  std::size_t OutputCount() const { return outputs.size(); }

  // Errors: "received <n> arguments to method '<full name>', expected <m>";
  // the JSON reader's error of the first argument that does not decode. A null
  // argument leaves the parameter's empty value.
  Result<DecodedArgs> ParseArgs(std::span<const nlohmann::json> raw) const;
  CallOutcome Call(DecodedArgs& args) const { return invoke(args); }
};

// The registry proper. Thread-safety: any thread; lookups share a read lock,
// AddMethod takes it exclusively.
class DB {
 public:
  // Stores the method under its package, struct and name, and under its full
  // name (replacing an earlier method of that full name), and gives it the
  // next id.
  void AddMethod(BoundMethod method);
  // Null when the name is not registered.
  std::shared_ptr<const BoundMethod> GetMethod(std::string_view full_name) const;
  // Null when `id` is outside 0 .. count-1.
  std::shared_ptr<const BoundMethod> GetObfuscatedMethod(std::int64_t id) const;
  // package -> struct -> method -> {"path": {"Name","Package","Struct"},
  // "inputs": [{"type"}...], "outputs": [...]}, keys sorted by bytes at every
  // level; empty "inputs"/"outputs" left out.
  Result<std::string> ToJSON() const;

 private:
  using Ptr = std::shared_ptr<const BoundMethod>;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::map<std::string, Ptr>>> store_;  // Guarded by mu_.
  std::unordered_map<std::string, Ptr> method_map_;                                 // Guarded by mu_.
  std::vector<Ptr> obfuscated_methods_;  // Guarded by mu_; the position is the id.
};

// A bound object's self-description, type-erased (make one with Bind).
struct BoundObject {
  const void* address = nullptr;  // Null: nothing to bind.
  std::string package;
  std::string type_name;
  struct Method {
    std::string name;
    std::function<BoundMethod(BoundedMethodPath)> make;
  };
  std::vector<Method> methods;
};

// A lifecycle hook of a bound object that must not be callable from the page.
struct Exemption {
  const void* object = nullptr;
  std::string method;
};

template <typename T>
Exemption Hook(const T* object, std::string method) {
  return {object, std::move(method)};
}

// The registered name of a type: "," becomes "-", "*" goes, "[" and "]" become
// "__" (Page[bindings.Item] is registered as Page__bindings.Item__).
std::string StructName(std::string_view type_name);

class Bindings {
 public:
  // Registers `objects` in list order, each one's methods in ascending byte
  // order of their names, leaving out `exemptions`; ids follow that order. A
  // registration error is fatal: "Bindings | Error during binding: <error>".
  Bindings(shelllog::Logger& logger, std::vector<BoundObject> objects, std::vector<Exemption> exemptions);

  // Error: "cannot bind value to app: not a pointer to a struct." for an
  // object without address.
  Result<void> Add(const BoundObject& object);

  DB& db() { return db_; }
  const DB& db() const { return db_; }
  Result<std::string> ToJSON() const { return db_.ToJSON(); }

 private:
  std::vector<Exemption> exemptions_;
  DB db_;
};

}  // namespace zolt::shell::bindings
