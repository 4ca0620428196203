#pragma once
// The template of acquire.h.

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zolt::mirrorlane {

template <class T>
Result<T> TryLanes(const ctx::Context& context, const std::map<std::string, Origin>& origins,
                   const std::vector<std::string>& order, std::string_view prefix, std::string_view what,
                   const std::vector<std::string>& stop_codes,
                   const std::function<Result<T>(const std::string& id, const Origin& origin)>& attempt) {
  const std::string integrity_code = std::string(prefix) + "_VERIFY_INTEGRITY";
  const std::string network_code = std::string(prefix) + "_ACQUIRE_NETWORK";
  std::vector<std::string> notes;
  bool integrity = false;
  for (const std::string& id : order) {
    const auto found = origins.find(id);
    if (found == origins.end()) {
      notes.push_back(id + ": missing origin");
      continue;
    }
    Result<T> got = attempt(id, found->second);
    if (got) return got;
    if (std::optional<Error> ended = context.Err()) return Fail(Coded(network_code, *ended));
    const std::string code = CodeOf(got.error());
    for (const std::string& stop : stop_codes) {
      if (code == stop) return got;
    }
    integrity = integrity || code == integrity_code;
    notes.push_back(id + ": " + got.error().Text());
  }
  return Fail(Coded(integrity ? integrity_code : network_code,
                    fmt::format("all {} mirror transactions failed: {}", what, fmt::join(notes, "; "))));
}

}  // namespace zolt::mirrorlane
