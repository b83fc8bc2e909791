/*
 * Tests Error and Result. Errorf formats its arguments and keeps its first Error argument as the
 * cause, so a wrapped error's errno and cancellation codes stay visible at the top. It also checks
 * that QV_RETURN_IF_ERROR passes an error out unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace qv::base {
namespace {

TEST(ErrorTest, ErrorfWrapsTheFirstErrorArgument) {
  Error root = Error::FromErrno("connection reset by peer", ECONNRESET);
  Error mid = Errorf("API request failed: {}", root);
  Error top = Errorf("job {} ({}): {}", "stockbarspolygon", 3, mid);

  EXPECT_EQ(top.Message(), "job stockbarspolygon (3): API request failed: connection reset by peer");
  ASSERT_TRUE(top.Cause().has_value());
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
  // The errno comes from the root, two levels down.
  EXPECT_EQ(top.SystemErrno(), ECONNRESET);
  EXPECT_FALSE(top.IsCancellation());

  Error plain = Errorf("nothing wrapped {}", 1);
  EXPECT_FALSE(plain.Cause().has_value());
  EXPECT_FALSE(plain.SystemErrno().has_value());
}

TEST(ErrorTest, CancellationIsFoundAnywhereInTheChain) {
  const Error cases[] = {
      Canceled(),
      DeadlineExceeded(),
      Errorf("a: {}", Errorf("b: {}", Errorf("c: {}", Canceled()))),
      Errorf("timed out waiting: {}", DeadlineExceeded()),
  };
  for (const auto& e : cases) EXPECT_TRUE(e.IsCancellation()) << e.Message();

  // The text alone does not make a cancellation.
  EXPECT_FALSE(Error("context canceled").IsCancellation());
  // A kTimeout code is not a cancellation either, even when wrapped.
  EXPECT_FALSE(Errorf("x: {}", Error("timeout", ErrorCode::kTimeout)).IsCancellation());
}

Result<int> parsePositive(int v) {
  if (v <= 0) return Errorf("not positive: {}", v);
  return v;
}

Result<void> sumPositive(int a, int b, int& out) {
  auto x = parsePositive(a);
  // This explicit wrap adds the "first: " prefix.
  if (!x.ok()) return Errorf("first: {}", x.error());
  // The macro returns b's error as it is, so that message gets no prefix.
  QV_RETURN_IF_ERROR(parsePositive(b));
  // b is used directly because the macro does not keep the parsed value.
  out = *x + b;
  return {};
}

TEST(ResultTest, CarriesValueOrError) {
  int out = 0;
  EXPECT_TRUE(sumPositive(2, 3, out).ok());
  EXPECT_EQ(out, 5);
  auto failed = sumPositive(-1, 3, out);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "first: not positive: -1");
  auto second = sumPositive(1, 0, out);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "not positive: 0");
}

}  // namespace
}  // namespace qv::base
