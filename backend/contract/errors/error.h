#pragma once
// Errors are values. An Error is a cheap, immutable handle to an error node:
// a plain message, a wrapping (context plus a cause that stays matchable), a
// join of several failures, or a typed node with fields (PathError, ...).
// Identity is the node itself: a sentinel declared once and returned as is is
// recognised by errors::Is through any depth of wrapping and joining.

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

class Error;

// Base of every error node. Subclass it for errors that carry fields; callers
// reach the fields through errors::As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's text as callers and users see it.
  virtual std::string Text() const = 0;
  // The errors this one wraps (one cause) or joins (its members).
  virtual std::span<const Error> Unwrap() const { return {}; }
  // Extra identity matching, for nodes that stand for a family of errors
  // (an errno matches the platform sentinel it belongs to).
  virtual bool Matches(const Error& /*target*/) const { return false; }
};

class Error {
 public:
  // A plain error with this text and an identity of its own.
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorNode> node);

  std::string Text() const { return node_->Text(); }
  const ErrorNode& node() const { return *node_; }
  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

namespace errors {

// A fresh error with its own identity; declare sentinels with it.
inline Error New(std::string message) { return Error(std::move(message)); }

// Makes an error of node type T.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// "context: cause", with the cause kept for Is/As.
Error Wrap(const Error& cause, std::string_view context);
// An error whose whole text is `text` (which usually embeds the cause's text at
// the place a message format puts it) and which wraps `cause`.
Error WrapText(std::string text, const Error& cause);
// Several failures of one operation: the text is the members' texts one per
// line; each member stays matchable. One member is returned unchanged.
Error Join(std::vector<Error> members);

// True when `err` or anything it wraps or joins is `target` or matches it.
bool Is(const Error& err, const Error& target);

// The first node of type T in `err`'s tree (depth first), or null. The pointer
// lives as long as any copy of `err`.
template <typename T>
const T* As(const Error& err) {
  if (const auto* hit = dynamic_cast<const T*>(&err.node())) return hit;
  for (const Error& inner : err.node().Unwrap()) {
    if (const T* hit = As<T>(inner)) return hit;
  }
  return nullptr;
}

// Texts the platform gives that reach callers unchanged.
extern const Error ErrExist;             // "file already exists"
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrInvalid;           // "invalid argument"
extern const Error ErrPermission;        // "permission denied"
extern const Error ErrProcessDone;       // "os: process already finished"
extern const Error ErrClosed;            // "file already closed"
extern const Error ErrIOTimeout;         // "i/o timeout"
extern const Error ErrUnsupported;       // "unsupported operation"

}  // namespace errors

// An operation on a path that failed. Text: "<op> <path>: <cause>".
struct PathError final : ErrorNode {
  PathError(std::string op, std::string path, Error err)
      : op(std::move(op)), path(std::move(path)), err(std::move(err)) {}
  std::string op;
  std::string path;
  Error err;

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// A system call's failure, by errno. Its text is the lower-case system text
// ("no such file or directory"); it matches the platform sentinels of its family
// (ENOENT is ErrNotExist, EEXIST ErrExist, EACCES and EPERM ErrPermission, ...).
struct SysError final : ErrorNode {
  explicit SysError(int code) : code(code) {}
  int code;

  std::string Text() const override;
  bool Matches(const Error& target) const override;
};

namespace errors {
// An errno as an Error (see SysError).
Error Errno(int code);
// True when `err` is, or wraps or joins, a SysError whose code is one of
// `codes`; every errno in the tree counts, not only the first one met.
bool HasErrno(const Error& err, std::initializer_list<int> codes);
// errno of the call that just failed, inside a PathError.
Error PathErrno(std::string_view op, std::string_view path, int code);
}  // namespace errors

}  // namespace zolt
