#pragma once
// The record of what the boot steps did with the runtime record: which step
// wrote each field, which fields each step read while it ran, and the writes
// that were refused. It is how the boot order is checked: a step that reads a
// field a later step writes, or a field written twice, is a fault of the boot
// plan, whatever the order keys say.
//
// Thread-safety: any thread. Only the thread that runs the steps (the one
// that called BeginStep) counts as reading for a step; reads on other threads
// (hooks running before boot ends) are not recorded.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolt::modulewiring {

// Where a step stands in the boot: order key, module and step name.
struct StepRef {
  int at = 0;
  std::string module;
  std::string name;

  // `<at> <module> "<name>"`, as fault texts and log lines name a step.
  std::string Text() const;
};

class BootTrace {
 public:
  // The writer of a field written outside any step: the app host before boot,
  // or a hook on another thread.
  static constexpr std::string_view kOutsideSteps = "app host";

  struct StepRecord {
    StepRef step;
    std::vector<std::string> writes;  // Field names in the order written.
    std::vector<std::string> reads;   // Field names, each once, in the order first read.
  };

  // Faults of the boot plan, one sentence each, in the order the steps ran.
  struct Fault {
    std::string field;
    std::string text;
  };

  // Registers a field; its position in the record is the return value.
  std::size_t AddField(std::string_view name);

  // The calling thread runs `step` until EndStep.
  void BeginStep(StepRef step);
  void EndStep();

  void NoteRead(std::size_t field);
  void NoteWrite(std::size_t field);
  // Logs the refused write at error level (domain app) with the field and the
  // names of the first writer and of this one.
  void NoteRefusedWrite(std::size_t field);

  std::vector<StepRecord> Steps() const;
  std::vector<Fault> Faults() const;

 private:
  static constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);

  struct FieldRecord {
    std::string name;
    std::optional<std::size_t> writer;    // Step position, or kNoStep for outside steps.
    std::vector<std::size_t> readers;     // Step positions, each once.
    std::vector<std::size_t> refused;     // Writers refused, as step positions or kNoStep.
  };

  // The step the calling thread is running, or kNoStep. Needs mu_ held.
  std::size_t CurrentLocked() const;
  std::string StepTextLocked(std::size_t step) const;

  mutable std::mutex mu_;
  std::vector<FieldRecord> fields_;   // Guarded by mu_.
  std::vector<StepRecord> steps_;     // Guarded by mu_; in the order run.
  std::optional<std::size_t> current_;  // Guarded by mu_.
  std::thread::id boot_thread_;       // Guarded by mu_.
};

}  // namespace zolt::modulewiring
