#pragma once
// A field of the runtime record: empty until its one writer stores an object,
// then that object for the life of the record. Hooks left by the boot steps
// read fields from other threads while later steps still write, so a read is
// an acquire load that answers empty or the final object, never a torn one; a
// second write is refused, logged and recorded, and the first object stays.
//
//   Slot<sidecar::Supervisor> supervisor{"Supervisor", trace};
//   supervisor.Set(boot.supervisor);
//   std::shared_ptr<sidecar::Supervisor> s = supervisor.Get();  // null while empty
//
// Thread-safety: any thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "backend/contract/errors/panic.h"
#include "backend/modulewiring/trace.h"
#include "shell/bindings/describe.h"

namespace zolt::modulewiring {

template <typename T>
class Slot {
 public:
  // `field` is the name fault texts and log lines use. `trace` must outlive
  // the slot.
  Slot(std::string_view field, BootTrace& trace) : id_(trace.AddField(field)), trace_(trace) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The object, or null while no step has stored one. Recorded as a read of
  // the step the calling thread runs, if any.
  std::shared_ptr<T> Get() const {
    std::shared_ptr<T> value = value_.load(std::memory_order_acquire);
    trace_.NoteRead(id_);
    return value;
  }

  // Stores `value` (not null) when the field is empty and returns true;
  // otherwise refuses it, logs the refusal at error level with both writers'
  // names and returns false, keeping the first object.
  bool Set(std::shared_ptr<T> value) {
    ZOLT_CHECK(value != nullptr);
    std::shared_ptr<T> empty;
    if (value_.compare_exchange_strong(empty, std::move(value), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      trace_.NoteWrite(id_);
      return true;
    }
    trace_.NoteRefusedWrite(id_);
    return false;
  }

 private:
  std::size_t id_;
  BootTrace& trace_;
  std::atomic<std::shared_ptr<T>> value_;
};

// A type name usable as a template argument.
template <std::size_t N>
struct TypeName {
  constexpr TypeName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// The type of a field whose feature this build does not have yet: it has the
// bound type's name and no methods, so the page sees the object and nothing
// to call. The change that builds the feature puts the real type in its place.
template <TypeName kName>
class NotBuilt {
 public:
  static shell::bindings::TypeDescription<NotBuilt> Describe() { return {kName.text, {}}; }
};

}  // namespace zolt::modulewiring
