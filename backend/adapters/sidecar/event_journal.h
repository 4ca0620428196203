#pragma once
// The supervisor's event log: the newest 200 entries, each detail cut at 400
// code points. Thread-safety: any thread; its lock is innermost (the record
// appends under its own `mu`, so entries keep the order of the changes they
// report).

#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/status.h"

namespace zolt::sidecar {

class EventJournal {
 public:
  void Add(std::string_view kind, std::string_view detail);
  // The entries, oldest first.
  std::vector<SidecarEvent> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<SidecarEvent> events_;  // Guarded by mu_.
};

}  // namespace zolt::sidecar
