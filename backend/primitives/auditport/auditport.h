#pragma once
// The audit emit port: modules hand audit events to one process-wide emitter
// without depending on the audit module that records them. Without an
// installed emitter every emit does nothing.
//
//   auditport::SetEmitter([](const auditport::Event& e) { ... });   // at boot
//   auditport::Emit("policy_refused", "im", {auditport::Plain("leg", "imModuleGate")});
//   auditport::EmitOnChange("policy_refused", "core", "swarmBudgetMaxRunMinutes", "refused", {...});
//
// Thread-safety: any thread. The emitter slot is replaced as a whole; an emit
// racing with a replacement reaches the old or the new emitter, never both.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zolt::auditport {

struct Field {
  std::string key;
  std::variant<std::string, std::int64_t, bool, double> value;
  bool hash = false;      // The sink stores only a hash of the value.
  bool redacted = false;  // The sink stores no value.
};

// A field that is neither hashed nor redacted.
Field Plain(std::string key, std::variant<std::string, std::int64_t, bool, double> value);

struct Event {
  std::string name;
  std::string module;
  std::vector<Field> fields;
};

using Emitter = std::function<void(const Event& event)>;
// Records the event and answers true only once it is durably recorded.
using ConfirmedEmitter = std::function<bool(const Event& event)>;

// Installs `emitter`; an empty one empties the slot.
void SetEmitter(Emitter emitter);

// Installs the confirming emitter; an empty one empties the slot.
void SetConfirmedEmitter(ConfirmedEmitter emitter);

// Hands the event to the installed emitter on the calling thread. A panic of
// the emitter is contained here (logged as a recovery of "auditport.Emit" and
// reported), so an audit never takes its caller down.
void Emit(std::string_view name, std::string_view module, std::vector<Field> fields);

// Emit, but only when `change` differs from the change value last remembered
// for `key` (always the first time). The memory is process-wide and is kept
// even while no emitter is installed.
void EmitOnChange(std::string_view action, std::string_view module, std::string_view key, std::string_view change,
                  std::vector<Field> fields);

// Hands the event to the installed confirming emitter on the calling thread
// and answers whether it confirmed; false without one. A panic of the emitter
// is contained as in Emit (labelled "auditport.EmitConfirmed") and answers
// false, so a caller that waits for confirmation tries again later.
bool EmitConfirmed(std::string_view name, std::string_view module, std::vector<Field> fields);

// Forgets every remembered change value.
void ResetForTest();

}  // namespace zolt::auditport
