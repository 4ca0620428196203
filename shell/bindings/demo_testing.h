#pragma once
// Test-only bound types for the registry and the dispatcher tests.

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "shell/bindings/describe.h"

namespace zolt::shell::bindings::demo {

struct Item {
  std::string name;
  int count = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Item, name, count)

class DemoAPI {
 public:
  int Add(int a, int b) { return a + b; }
  void Touch() {}
  Result<void> Check(bool fail) {
    if (fail) return Fail("check failed");
    return Ok();
  }
  Result<int> Divide(int a, int b) {
    if (b == 0) return Fail("division by zero");
    return a / b;
  }
  Result<int> Explode() { throw std::runtime_error("boom"); }
  double NotANumber() { return std::nan(""); }
  std::vector<Item> Items(std::vector<Item> items, std::optional<Item> extra) {
    if (extra) items.push_back(*extra);
    return items;
  }
  std::string Echo(std::string text) { return text; }
  void Startup() {}

  static TypeDescription<DemoAPI> Describe() {
    return {"DemoAPI",
            {Method<&DemoAPI::Add>("Add"), Method<&DemoAPI::Touch>("Touch"), Method<&DemoAPI::Check>("Check"),
             Method<&DemoAPI::Divide>("Divide"), Method<&DemoAPI::Explode>("Explode"),
             Method<&DemoAPI::NotANumber>("NotANumber"), Method<&DemoAPI::Items>("Items"),
             Method<&DemoAPI::Echo>("Echo"), Method<&DemoAPI::Startup>("Startup")}};
  }
};

class A {
 public:
  std::vector<std::string> List() { return {"a"}; }
  std::string Get(std::string key) { return "A:" + key; }
  std::vector<std::string> GetAll() { return {"all"}; }
  static TypeDescription<A> Describe() {
    return {"A", {Method<&A::List>("List"), Method<&A::Get>("Get"), Method<&A::GetAll>("GetAll")}};
  }
};

class C {
 public:
  Result<std::string> Open(std::string path) { return "opened " + path; }
  static TypeDescription<C> Describe() { return {"C", {Method<&C::Open>("Open")}}; }
};

}  // namespace zolt::shell::bindings::demo
