#include "backend/modulewiring/trace.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/primitives/applog/logger.h"

namespace zolt::modulewiring {

std::string StepRef::Text() const { return fmt::format("{} {} \"{}\"", at, module, name); }

std::size_t BootTrace::AddField(std::string_view name) {
  const std::lock_guard lock(mu_);
  fields_.push_back({std::string(name), std::nullopt, {}, {}});
  return fields_.size() - 1;
}

void BootTrace::BeginStep(StepRef step) {
  const std::lock_guard lock(mu_);
  steps_.push_back({std::move(step), {}, {}});
  current_ = steps_.size() - 1;
  boot_thread_ = std::this_thread::get_id();
}

void BootTrace::EndStep() {
  const std::lock_guard lock(mu_);
  current_.reset();
}

std::size_t BootTrace::CurrentLocked() const {
  if (!current_ || std::this_thread::get_id() != boot_thread_) return kNoStep;
  return *current_;
}

std::string BootTrace::StepTextLocked(std::size_t step) const {
  return step == kNoStep ? std::string(kOutsideSteps) : steps_[step].step.Text();
}

void BootTrace::NoteRead(std::size_t field) {
  const std::lock_guard lock(mu_);
  const std::size_t step = CurrentLocked();
  if (step == kNoStep) return;
  std::vector<std::size_t>& readers = fields_[field].readers;
  if (std::find(readers.begin(), readers.end(), step) != readers.end()) return;
  readers.push_back(step);
  steps_[step].reads.push_back(fields_[field].name);
}

void BootTrace::NoteWrite(std::size_t field) {
  const std::lock_guard lock(mu_);
  const std::size_t step = CurrentLocked();
  fields_[field].writer = step;
  if (step != kNoStep) steps_[step].writes.push_back(fields_[field].name);
}

void BootTrace::NoteRefusedWrite(std::size_t field) {
  std::string name;
  std::string first;
  std::string second;
  {
    const std::lock_guard lock(mu_);
    const std::size_t step = CurrentLocked();
    FieldRecord& record = fields_[field];
    record.refused.push_back(step);
    name = record.name;
    first = StepTextLocked(record.writer.value_or(kNoStep));
    second = StepTextLocked(step);
  }
  applog::For("app").Error("runtime field written twice; the first object stays",
                           {{"field", name}, {"first", first}, {"second", second}});
}

std::vector<BootTrace::StepRecord> BootTrace::Steps() const {
  const std::lock_guard lock(mu_);
  return steps_;
}

std::vector<BootTrace::Fault> BootTrace::Faults() const {
  const std::lock_guard lock(mu_);
  std::vector<std::pair<std::size_t, Fault>> found;  // By the step that commits the fault.
  for (const FieldRecord& field : fields_) {
    if (field.writer && *field.writer != kNoStep) {
      for (const std::size_t reader : field.readers) {
        if (reader >= *field.writer) continue;
        found.push_back({reader, {field.name, fmt::format("{} reads {} before {} writes it", StepTextLocked(reader),
                                                          field.name, StepTextLocked(*field.writer))}});
      }
    }
    for (const std::size_t again : field.refused) {
      found.push_back({again, {field.name, fmt::format("{} writes {} again after {}", StepTextLocked(again),
                                                       field.name, StepTextLocked(field.writer.value_or(kNoStep)))}});
    }
  }
  // Outside-steps faults (kNoStep) sort last.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Fault> faults;
  for (auto& [step, fault] : found) faults.push_back(std::move(fault));
  return faults;
}

}  // namespace zolt::modulewiring
