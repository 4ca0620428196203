#include "backend/appwiring/modules/task-transfer/task_transfer.h"

namespace zolt::appwiring::task_transfer {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "task-transfer"; }

std::vector<Step> Module::Steps() const {
  return {{937, "task transfer", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.task_transfer)};
}

}  // namespace zolt::appwiring::task_transfer
