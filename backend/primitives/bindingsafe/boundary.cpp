#include "backend/primitives/bindingsafe/boundary.h"

#include <cmath>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::bindingsafe::detail {
namespace {

// Labels and kinds ("<label>\0nan", "<label>\0enc") already reported; filled
// for the life of the process, never emptied.
struct ReportedKeys {
  std::mutex mu;
  std::unordered_set<std::string> keys;  // Guarded by mu.

  // True only for the first insertion of `key`, even when callers race.
  bool Insert(std::string key) {
    std::lock_guard lock(mu);
    return keys.insert(std::move(key)).second;
  }
};

// Per process, so a label's fault is reported once however many bound methods
// meet it. Never destroyed: bound methods may still run while the process exits.
ReportedKeys& Reported() {
  static ReportedKeys* const reported = new ReportedKeys;
  return *reported;
}

// Logs `err` on every call; reports it the first time `label` meets `kind`.
void ReportOnce(std::string_view label, std::string_view kind, const Error& err) {
  applog::Plain(fmt::format("[bindingsafe] {}", err.Text()));
  std::string key(label);
  key += '\0';
  key += kind;
  if (Reported().Insert(std::move(key))) safego::ReportPanic(err, CurrentStack());
}

// Sets non-finite numbers to 0 and counts them. Iterative: a dynamically typed
// result may nest deeper than the stack allows.
std::size_t ZeroNonFinite(nlohmann::json& root) {
  std::size_t count = 0;
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    switch (value.type()) {
      case nlohmann::json::value_t::number_float: {
        auto& number = value.get_ref<nlohmann::json::number_float_t&>();
        if (!std::isfinite(number)) {
          number = 0;
          ++count;
        }
        break;
      }
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
        for (nlohmann::json& child : value) pending.push_back(&child);
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace

Error RecoverBindingPanic(std::string_view label) {
  CaughtPanic caught = CatchCurrent();
  applog::Plain(fmt::format("[bindingsafe] binding {} recovered from panic: {}", label, caught.value.Text()));
  safego::ReportPanic(caught.value, caught.stack);
  return std::move(caught.value);
}

Error RefuseUnencodable(std::string_view label) {
  const Error refused = errors::Make<UnencodableResultError>(std::string(label), CatchCurrent().value);
  ReportOnce(label, "enc", refused);
  return refused;
}

void SanitizeNonFinite(std::string_view label, nlohmann::json& result) {
  const std::size_t count = ZeroNonFinite(result);
  if (count > 0) ReportOnce(label, "nan", errors::Make<NonFiniteResultError>(std::string(label), count));
}

}  // namespace zolt::bindingsafe::detail
