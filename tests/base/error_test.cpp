#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct StatusDetail : ErrorDetail {
  int status = 0;
};

TEST(Error, WrapReadsContextThenCause) {
  Error root("disk full", "disk-full");
  Error e = Error::wrap("saving the file", Error::wrap("writing", root));
  EXPECT_EQ(e.text(), "saving the file: writing: disk full");
  EXPECT_EQ(e.code(), "");
  EXPECT_EQ(e.code_in_chain(), "disk-full");
  EXPECT_TRUE(e.has_code("disk-full"));
  EXPECT_FALSE(e.has_code("other"));
}

TEST(Error, FindsTypedDetailAlongTheChain) {
  auto d = std::make_shared<StatusDetail>();
  d->status = 404;
  Error inner = Error("not found").with_detail(d);
  Error outer = Error::wrapped_as("lookup failed (not found)", inner);
  ASSERT_NE(outer.find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.find<StatusDetail>()->status, 404);
  EXPECT_EQ(outer.own<StatusDetail>(), nullptr);
}

TEST(Error, JoinedErrorsPrintOnePerLine) {
  Error e = Error::join({Error("first"), Error("second", "code-2")});
  EXPECT_EQ(e.text(), "first\nsecond");
  EXPECT_TRUE(e.has_code("code-2"));
}

Result<int> half(int n) {
  if (n % 2) return fail("odd number", "odd");
  return n / 2;
}

Result<int> quarter(int n) {
  TRY_ASSIGN(int h, half(n));
  return context(half(h), "second half");
}

TEST(Error, PropagationHelpers) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().text(), "odd number");
  EXPECT_EQ(quarter(6).error().text(), "second half: odd number");
}

}  // namespace
}  // namespace base
