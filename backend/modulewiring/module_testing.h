#pragma once
// Test-only: a module made of the steps and bindings a test gives it.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend/modulewiring/module.h"

namespace zolt::modulewiring {

class TestModule final : public Module {
 public:
  TestModule(std::string name, std::vector<Step> steps,
             std::function<std::vector<BoundEntry>(const Context&)> bindings = nullptr)
      : name_(std::move(name)), steps_(std::move(steps)), bindings_(std::move(bindings)) {}
  std::string Name() const override { return name_; }
  std::vector<Step> Steps() const override { return steps_; }
  std::vector<BoundEntry> Bindings(const Context& context) const override {
    return bindings_ ? bindings_(context) : std::vector<BoundEntry>{};
  }

 private:
  std::string name_;
  std::vector<Step> steps_;
  std::function<std::vector<BoundEntry>(const Context&)> bindings_;
};

}  // namespace zolt::modulewiring
