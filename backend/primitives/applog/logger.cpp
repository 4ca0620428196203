#include "backend/primitives/applog/logger.h"

#include <charconv>
#include <iterator>
#include <span>

#include "backend/primitives/applog/format_internal.h"
#include "backend/primitives/applog/sink.h"

namespace zolt::applog {
namespace {

template <typename Int>
void AppendInt(std::string& out, Int n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

// The attributes that place a line instead of being printed in it. Keys are
// compared as views: lengths first, so most keys cost no byte comparison.
constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kDomainKey = "domain";

// The attribute named `key` that counts (the last one), or null.
const Attr* Last(std::string_view key, const std::vector<Attr>* bound, std::initializer_list<Attr> attrs) {
  for (auto it = std::rbegin(attrs); it != std::rend(attrs); ++it) {
    if (std::string_view(it->key) == key) return &*it;
  }
  if (bound == nullptr) return nullptr;
  for (auto it = bound->rbegin(); it != bound->rend(); ++it) {
    if (std::string_view(it->key) == key) return &*it;
  }
  return nullptr;
}

//  key=value, the value quoted when it must be.
void AppendField(std::string& line, const Attr& attr) {
  if (const std::string_view key = attr.key; key == kDomainKey || key == kSourceKey) return;
  line += ' ';
  line += attr.key;
  line += '=';
  const std::size_t start = line.size();
  attr.value.AppendText(line);
  if (internal::NeedsQuoting(std::string_view(line).substr(start))) {
    const std::string raw = line.substr(start);
    line.resize(start);
    internal::AppendQuoted(line, raw);
  }
}

// Lines longer than this give their buffer back once written.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

}  // namespace

void Value::AppendText(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& text) const { out += text; }
    void operator()(std::int64_t n) const { AppendInt(out, n); }
    void operator()(std::uint64_t n) const { AppendInt(out, n); }
    void operator()(double x) const { internal::AppendFloat(out, x); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::chrono::nanoseconds d) const { internal::AppendDuration(out, d); }
    void operator()(std::chrono::system_clock::time_point t) const { internal::AppendTime(out, t); }
    void operator()(const zolt::Error& err) const { out += err.Text(); }
  };
  std::visit(Visitor{out}, data_);
}

std::string Value::Text() const {
  std::string text;
  AppendText(text);
  return text;
}

void Logger::Log(int severity, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (severity < internal::Threshold()) return;
  const auto time = internal::Now();
  // Each thread lays its lines out in one buffer that keeps its capacity, so
  // a line costs no allocation once the buffer has grown. A sink never logs
  // from inside its Write (the sink's lock is not recursive), so the buffer
  // is never in use twice on one thread.
  thread_local std::string line;
  line.clear();
  internal::AppendStamp(line, time);
  line += " [";
  if (const Attr* source = Last(kSourceKey, attrs_.get(), attrs)) {
    source->value.AppendText(line);
  } else {
    line += "be";
  }
  line += "][";
  line += LevelTag(severity);
  line += "] ";
  if (const Attr* domain = Last(kDomainKey, attrs_.get(), attrs)) {
    const std::size_t before = line.size();
    domain->value.AppendText(line);
    if (line.size() != before) line += ": ";
  }
  line += message;
  if (attrs_ != nullptr) {
    for (const Attr& attr : *attrs_) AppendField(line, attr);
  }
  for (const Attr& attr : attrs) AppendField(line, attr);
  line += '\n';
  // One write per line: concurrent lines never interleave in the sink.
  SinkWriter().Write(line);
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  auto combined = std::make_shared<std::vector<Attr>>();
  combined->reserve((attrs_ != nullptr ? attrs_->size() : 0) + attrs.size());
  if (attrs_ != nullptr) combined->insert(combined->end(), attrs_->begin(), attrs_->end());
  combined->insert(combined->end(), attrs.begin(), attrs.end());
  Logger logger;
  logger.attrs_ = std::move(combined);
  return logger;
}

Logger For(std::string_view domain) { return Logger().With({{"domain", domain}}); }

Logger Source(std::string_view name) { return Logger().With({{"source", name}}); }

}  // namespace zolt::applog
