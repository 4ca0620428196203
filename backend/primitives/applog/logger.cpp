#include "backend/primitives/applog/logger.h"

#include <charconv>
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

// Lays out one record: [source][tag] domain: message key=value...
class RecordText {
 public:
  void Take(std::span<const Attr> attrs) {
    for (const Attr& attr : attrs) {
      if (attr.key == "domain") {
        domain_ = attr.value.Text();
      } else if (attr.key == "source") {
        source_ = attr.value.Text();
      } else {
        attrs_ += ' ';
        attrs_ += attr.key;
        attrs_ += '=';
        scratch_.clear();
        attr.value.AppendText(scratch_);
        if (internal::NeedsQuoting(scratch_)) {
          internal::AppendQuoted(attrs_, scratch_);
        } else {
          attrs_ += scratch_;
        }
      }
    }
  }

  std::string Line(std::chrono::system_clock::time_point time, int severity, std::string_view message) const {
    std::string line;
    line.reserve(64 + domain_.size() + message.size() + attrs_.size());
    internal::AppendStamp(line, time);
    line += " [";
    line += source_;
    line += "][";
    line += LevelTag(severity);
    line += "] ";
    if (!domain_.empty()) {
      line += domain_;
      line += ": ";
    }
    line += message;
    line += attrs_;
    line += '\n';
    return line;
  }

 private:
  std::string source_ = "be";
  std::string domain_;
  std::string attrs_;
  std::string scratch_;
};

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
  RecordText record;
  if (attrs_ != nullptr) record.Take(*attrs_);
  record.Take(attrs);
  // One write per line: concurrent lines never interleave in the sink.
  SinkWriter().Write(record.Line(time, severity, message));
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
