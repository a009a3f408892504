/*
 * Tests nil errors, cause lookup, joined texts, errno matching and the early-return macros.
 * CardError wraps one cause through its own Unwrap and OtherError has none, so the lookups also
 * meet record types other than TextError. Half, Quarter and CheckEven give the macros functions to
 * return from.
 */
#include "internal/base/errors.h"

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

struct CardError : ErrorRecord {
  CardError(std::string op, Error cause) : op(std::move(op)), cause(std::move(cause)) {}
  std::string Message() const override { return "card " + op + ": " + cause.Message(); }
  // A nil cause would still be listed here; Is and As both accept one.
  std::vector<Error> Unwrap() const override { return {cause}; }
  std::string op;
  Error cause;
};

struct OtherError : ErrorRecord {
  std::string Message() const override { return "other"; }
};

TEST(Errors, NilAndMessage) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  Error e = New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "boom");
  EXPECT_EQ(fmt::format("x: {}", e), "x: boom");
}

TEST(Errors, AsFindsKindTwoWrapsDeep) {
  Error root = New("reader gone");
  Error card = Make<CardError>("SIGN INVOICE", root);
  // The chain is sign text, pipeline text, card, root, so As has to pass two text records before
  // it meets the card.
  Error outer = Wrapf("sign: {}", Wrapf("pipeline: {}", card));
  EXPECT_EQ(outer.Message(), "sign: pipeline: card SIGN INVOICE: reader gone");
  const CardError* found = As<CardError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->op, "SIGN INVOICE");
  EXPECT_EQ(As<OtherError>(outer), nullptr);
  EXPECT_TRUE(Is(outer, root));
  EXPECT_FALSE(Is(outer, New("reader gone")));  // same text, other identity
}

TEST(Errors, ErrorfDoesNotWrap) {
  Error root = New("root");
  Error e = Errorf("plain: {}", root);
  EXPECT_EQ(e.Message(), "plain: root");
  EXPECT_FALSE(Is(e, root));
}

TEST(Errors, JoinDropsNilAndKeepsCauses) {
  Error a = New("a"), b = Make<OtherError>();
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nother");
  EXPECT_TRUE(Is(j, a));
  EXPECT_NE(As<OtherError>(j), nullptr);
}

TEST(Errors, PathErrorsAndNotExist) {
  Error e = Wrapf("load: {}", PathErr("open", "/nope/x", ENOENT));
  EXPECT_EQ(e.Message(), "load: open /nope/x: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsExist(e));
  EXPECT_TRUE(IsExist(SyscallErr("mkdir", EEXIST)));
  // Only an errno held in a record counts; the same words in a plain text do not.
  EXPECT_FALSE(IsNotExist(New("open x: no such file or directory")));
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = MIZO_TRY(Half(v));
  return MIZO_TRY(Half(h));
}

Result<void> CheckEven(int v) {
  // The macro drops the value of Half and passes on only a failure.
  MIZO_TRY_VOID(Half(v));
  return Ok();
}

TEST(Errors, TryReturnsEarly) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3, then Half(3) fails, and its error comes out of Quarter unchanged.
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_FALSE(CheckEven(5).has_value());
}

}  // namespace
}  // namespace mizo::base
