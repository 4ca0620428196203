#include "backend/contract/errors/panic.h"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace zolt {

namespace {

std::string Format(const std::vector<const void*>& frames) {
  std::ostringstream out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out << i << "# " << boost::stacktrace::frame(frames[i]) << '\n';
  }
  return out.str();
}

std::vector<const void*> Capture(std::size_t skip) {
  std::vector<const void*> frames;
  for (const auto& frame : boost::stacktrace::stacktrace(skip + 1, static_cast<std::size_t>(-1))) {
    frames.push_back(frame.address());
  }
  return frames;
}

}  // namespace

std::string CurrentStack() { return Format(Capture(1)); }

Panic::Panic(Error value) : value_(std::move(value)), text_(value_.Text()), frames_(Capture(1)) {}

std::string Panic::stack() const { return Format(frames_); }

CaughtPanic CatchCurrent() {
  try {
    throw;
  } catch (const Panic& panic) {
    return {panic.value(), panic.stack()};
  } catch (const std::exception& e) {
    return {Error(e.what()), CurrentStack()};
  } catch (...) {
    return {Error("unknown exception"), CurrentStack()};
  }
}

}  // namespace zolt
