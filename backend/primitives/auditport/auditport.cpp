#include "backend/primitives/auditport/auditport.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::auditport {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Emitter> emitter;        // Guarded by mu; replaced as a whole.
  std::shared_ptr<const ConfirmedEmitter> confirmed;  // Guarded by mu; replaced as a whole.
  std::map<std::string, std::string, std::less<>> last_change;  // Guarded by mu.
};

State& Slot() {
  static State* const state = new State;
  return *state;
}

std::shared_ptr<const Emitter> Current() {
  State& s = Slot();
  const std::lock_guard lock(s.mu);
  return s.emitter;
}

}  // namespace

Field Plain(std::string key, std::variant<std::string, std::int64_t, bool, double> value) {
  return Field{.key = std::move(key), .value = std::move(value)};
}

void SetEmitter(Emitter emitter) {
  State& s = Slot();
  auto next = emitter ? std::make_shared<const Emitter>(std::move(emitter)) : nullptr;
  const std::lock_guard lock(s.mu);
  s.emitter = std::move(next);
}

void SetConfirmedEmitter(ConfirmedEmitter emitter) {
  State& s = Slot();
  auto next = emitter ? std::make_shared<const ConfirmedEmitter>(std::move(emitter)) : nullptr;
  const std::lock_guard lock(s.mu);
  s.confirmed = std::move(next);
}

bool EmitConfirmed(std::string_view name, std::string_view module, std::vector<Field> fields) {
  std::shared_ptr<const ConfirmedEmitter> emitter;
  {
    State& s = Slot();
    const std::lock_guard lock(s.mu);
    emitter = s.confirmed;
  }
  if (!emitter) return false;
  const Event event{.name = std::string(name), .module = std::string(module), .fields = std::move(fields)};
  try {
    return (*emitter)(event);
  } catch (...) {
    CaughtPanic caught = CatchCurrent();
    applog::Plain(fmt::format("[auditport] auditport.EmitConfirmed recovered from panic: {}", caught.value.Text()));
    safego::ReportPanic(caught.value, caught.stack);
    return false;
  }
}

void Emit(std::string_view name, std::string_view module, std::vector<Field> fields) {
  const std::shared_ptr<const Emitter> emitter = Current();
  if (!emitter) return;
  const Event event{.name = std::string(name), .module = std::string(module), .fields = std::move(fields)};
  try {
    (*emitter)(event);
  } catch (...) {
    CaughtPanic caught = CatchCurrent();
    applog::Plain(fmt::format("[auditport] auditport.Emit recovered from panic: {}", caught.value.Text()));
    safego::ReportPanic(caught.value, caught.stack);
  }
}

void EmitOnChange(std::string_view action, std::string_view module, std::string_view key, std::string_view change,
                  std::vector<Field> fields) {
  {
    State& s = Slot();
    const std::lock_guard lock(s.mu);
    auto it = s.last_change.find(key);
    if (it != s.last_change.end() && it->second == change) return;
    s.last_change.insert_or_assign(std::string(key), std::string(change));
  }
  Emit(action, module, std::move(fields));
}

void ResetForTest() {
  State& s = Slot();
  const std::lock_guard lock(s.mu);
  s.last_change.clear();
}

}  // namespace zolt::auditport
