#include "backend/contract/errors/error.h"

#include <cerrno>
#include <cstring>

namespace zolt {
namespace {

struct MessageNode final : ErrorNode {
  explicit MessageNode(std::string message) : message(std::move(message)) {}
  std::string message;
  std::string Text() const override { return message; }
};

struct WrapNode final : ErrorNode {
  WrapNode(std::string text, Error cause) : text(std::move(text)), cause(std::move(cause)) {}
  std::string text;
  Error cause;
  std::string Text() const override { return text; }
  std::span<const Error> Unwrap() const override { return {&cause, 1}; }
};

struct JoinNode final : ErrorNode {
  explicit JoinNode(std::vector<Error> members) : members(std::move(members)) {}
  std::vector<Error> members;
  std::string Text() const override {
    std::string out;
    for (const Error& member : members) {
      if (!out.empty()) out += '\n';
      out += member.Text();
    }
    return out;
  }
  std::span<const Error> Unwrap() const override { return members; }
};

}  // namespace

Error::Error(std::string message) : node_(std::make_shared<const MessageNode>(std::move(message))) {}

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

namespace errors {

Error Wrap(const Error& cause, std::string_view context) {
  return WrapText(std::string(context) + ": " + cause.Text(), cause);
}

Error WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const WrapNode>(std::move(text), cause));
}

Error Join(std::vector<Error> members) {
  if (members.size() == 1) return members.front();
  return Error(std::make_shared<const JoinNode>(std::move(members)));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target) || err.node().Matches(target)) return true;
  for (const Error& inner : err.node().Unwrap()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

const Error ErrExist = New("file already exists");
const Error ErrNotExist = New("file does not exist");
const Error ErrInvalid = New("invalid argument");
const Error ErrPermission = New("permission denied");
const Error ErrProcessDone = New("os: process already finished");
const Error ErrClosed = New("file already closed");
const Error ErrIOTimeout = New("i/o timeout");
const Error ErrUnsupported = New("unsupported operation");

Error Errno(int code) { return Make<SysError>(code); }

bool HasErrno(const Error& err, std::initializer_list<int> codes) {
  if (const auto* sys_error = dynamic_cast<const SysError*>(&err.node())) {
    for (int code : codes) {
      if (sys_error->code == code) return true;
    }
  }
  for (const Error& inner : err.node().Unwrap()) {
    if (HasErrno(inner, codes)) return true;
  }
  return false;
}

Error PathErrno(std::string_view op, std::string_view path, int code) {
  return Make<PathError>(std::string(op), std::string(path), Errno(code));
}

}  // namespace errors

std::string PathError::Text() const { return op + " " + path + ": " + err.Text(); }

std::string SysError::Text() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool SysError::Matches(const Error& target) const {
  if (target.SameAs(errors::ErrNotExist)) return code == ENOENT;
  if (target.SameAs(errors::ErrExist)) return code == EEXIST || code == ENOTEMPTY;
  if (target.SameAs(errors::ErrPermission)) return code == EACCES || code == EPERM;
  if (target.SameAs(errors::ErrIOTimeout)) return code == ETIMEDOUT;
  if (target.SameAs(errors::ErrUnsupported)) return code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP;
  return false;
}

}  // namespace zolt
