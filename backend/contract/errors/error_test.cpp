#include "backend/contract/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/contract/errors/result.h"

namespace zolt {
namespace {

const Error ErrHeld = errors::New("lock held");

Result<int> Inner(bool fail) {
  if (fail) return Fail(errors::PathErrno("open", "/state/a.json", ENOENT));
  return 7;
}

Result<int> Middle(bool fail) {
  int v = TRY_CTX(Inner(fail), "load {}", "a.json");
  return v + 1;
}

Result<int> Outer(bool fail) {
  int v = TRY(Middle(fail));
  return v * 2;
}

TEST(Error, WrapJoinIsAsThroughThreeLevels) {
  ASSERT_EQ(Outer(false).value(), 16);
  Result<int> r = Outer(true);
  ASSERT_FALSE(r.has_value());
  const Error wrapped = errors::Wrap(r.error(), "restore");
  EXPECT_EQ(wrapped.Text(), "restore: load a.json: open /state/a.json: no such file or directory");
  EXPECT_TRUE(errors::Is(wrapped, errors::ErrNotExist));
  EXPECT_FALSE(errors::Is(wrapped, errors::ErrExist));
  const PathError* path = errors::As<PathError>(wrapped);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->op, "open");
  EXPECT_EQ(path->path, "/state/a.json");
  ASSERT_NE(errors::As<SysError>(wrapped), nullptr);
  EXPECT_EQ(errors::As<SysError>(wrapped)->code, ENOENT);

  const Error joined = errors::Join({errors::Wrap(ErrHeld, "lock settings"), wrapped});
  EXPECT_EQ(joined.Text(), "lock settings: lock held\n" + wrapped.Text());
  EXPECT_TRUE(errors::Is(joined, ErrHeld));
  EXPECT_TRUE(errors::Is(errors::Wrap(joined, "boot"), errors::ErrNotExist));
  EXPECT_NE(errors::As<PathError>(errors::Wrap(joined, "boot")), nullptr);
}

TEST(Error, IdentityIsNotText) {
  const Error lookalike = errors::New("lock held");
  EXPECT_FALSE(errors::Is(lookalike, ErrHeld));
  EXPECT_TRUE(errors::Is(errors::WrapText("the lock is taken (lock held)", ErrHeld), ErrHeld));
}

TEST(Error, ErrnoFamilies) {
  const struct {
    int code;
    const Error* target;
    const char* text;
  } cases[] = {
      {ENOENT, &errors::ErrNotExist, "no such file or directory"},
      {EEXIST, &errors::ErrExist, "file exists"},
      {EACCES, &errors::ErrPermission, "permission denied"},
      {EPERM, &errors::ErrPermission, "operation not permitted"},
      {ETIMEDOUT, &errors::ErrIOTimeout, "connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error err = errors::PathErrno("stat", "/x", c.code);
    EXPECT_TRUE(errors::Is(err, *c.target));
    EXPECT_EQ(err.Text(), std::string("stat /x: ") + c.text);
  }
  EXPECT_FALSE(errors::Is(errors::Errno(EINVAL), errors::ErrNotExist));
}

TEST(Error, HasErrnoSearchesTheWholeTree) {
  const Error busy = errors::PathErrno("open", "/x", EBUSY);
  const struct {
    const char* name;
    Error err;
    bool busy;
  } cases[] = {
      {"bare errno", errors::Errno(EBUSY), true},
      {"wrapped path error", errors::Wrap(busy, "load"), true},
      {"second member of a join", errors::Join({errors::PathErrno("open", "/y", ENOENT), busy}), true},
      {"other errno", errors::PathErrno("open", "/x", ENOENT), false},
      {"no errno at all", errors::Wrap(ErrHeld, "lock"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors::HasErrno(c.err, {ETXTBSY, EBUSY}), c.busy);
  }
  EXPECT_FALSE(errors::HasErrno(busy, {}));
}

TEST(Error, PlatformTexts) {
  EXPECT_EQ(errors::ErrExist.Text(), "file already exists");
  EXPECT_EQ(errors::ErrNotExist.Text(), "file does not exist");
  EXPECT_EQ(errors::ErrInvalid.Text(), "invalid argument");
  EXPECT_EQ(errors::ErrProcessDone.Text(), "os: process already finished");
  EXPECT_EQ(errors::ErrClosed.Text(), "file already closed");
  EXPECT_EQ(errors::ErrIOTimeout.Text(), "i/o timeout");
}

[[gnu::noinline]] void ThrowingFrame() { ZOLT_CHECK(1 + 1 == 3); }

TEST(Panic, CarriesValueAndThrowSiteStack) {
  try {
    ThrowingFrame();
    FAIL() << "no panic";
  } catch (...) {
    CaughtPanic caught = CatchCurrent();
    EXPECT_NE(caught.value.Text().find("check failed: 1 + 1 == 3"), std::string::npos);
    EXPECT_NE(caught.stack.find("ThrowingFrame"), std::string::npos) << caught.stack;
  }
}

}  // namespace
}  // namespace zolt
