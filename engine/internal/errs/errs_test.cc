/*
 * Pins down how errors compare, print and stay reachable once wrapped. Two sentinels and one typed
 * error are passed through Wrap, Join, Make and Errorf, then looked up again with Is, As and
 * CodeOf. The last test covers Result, including the throw when a value is asked of a failure.
 */
#include "engine/internal/errs/errs.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::errs {
namespace {

const Error ErrA = New("pkg: a");
const Error ErrB = New("pkg: b");

// Message is what Make needs to build the node's text; Unwrap is optional and puts inner within
// reach of Is.
struct Refused {
  int code;
  Error inner;
  std::string Message() const { return "refused " + std::to_string(code); }
  vrx::Error Unwrap() const { return inner; }
};

TEST(Errors, EmptyAndIdentity) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "<nil>");
  EXPECT_TRUE(Is(none, Error()));
  // A set error never matches the empty target, or every failure would also count as success.
  EXPECT_FALSE(Is(ErrA, Error()));
  // Identity, not text: a second error with the same words is another error.
  EXPECT_FALSE(Is(New("pkg: a"), ErrA));
  EXPECT_TRUE(Is(ErrA, ErrA));
}

TEST(Errors, WrapAndErrorfCountAsEveryWrappedError) {
  Error one = Wrap(ErrA, "dial");
  EXPECT_EQ(one.Message(), "dial: pkg: a");
  EXPECT_TRUE(Is(one, ErrA));
  EXPECT_FALSE(Is(one, ErrB));

  // ErrB sits two levels down, so finding it shows that the search descends through nested wraps.
  Error both = Errorf("%w: %w", ErrA, Errorf("ctx %d: %w", 3, ErrB));
  EXPECT_EQ(both.Message(), "pkg: a: ctx 3: pkg: b");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));

  // %v formats without wrapping.
  Error plain = Errorf("outbound: dial %v: %v", "1.2.3.4:5", ErrA);
  EXPECT_EQ(plain.Message(), "outbound: dial 1.2.3.4:5: pkg: a");
  EXPECT_FALSE(Is(plain, ErrA));

  EXPECT_FALSE(Wrap(Error(), "x"));
}

TEST(Errors, JoinSkipsEmpty) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({ErrA, Error(), ErrB});
  EXPECT_EQ(j.Message(), "pkg: a\npkg: b");
  EXPECT_TRUE(Is(j, ErrA) && Is(j, ErrB));
}

TEST(Errors, TypedAndCodes) {
  Error refused = Errorf("handshake: %w", Make(Refused{7, ErrB}));
  const Refused* r = As<Refused>(refused);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 7);
  // ErrB is reached through two nodes: the Errorf wrapper, then the typed node that took it from
  // Unwrap.
  EXPECT_TRUE(Is(refused, ErrB));
  EXPECT_EQ(As<Refused>(ErrA), nullptr);

  Error sys = Wrap(FromCode(std::make_error_code(std::errc::connection_refused)), "dial");
  EXPECT_TRUE(Is(sys, std::errc::connection_refused));
  EXPECT_TRUE(Is(sys, std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(Is(sys, std::errc::timed_out));
  ASSERT_NE(CodeOf(sys), nullptr);

  Error path = PathError(ENOENT, "open", "/etc/x");
  EXPECT_EQ(path.Message(), "open /etc/x: No such file or directory");
  EXPECT_TRUE(Is(path, std::errc::no_such_file_or_directory));
  EXPECT_TRUE(Is(Errno(EACCES), std::errc::permission_denied));
}

TEST(Errors, ResultCarriesError) {
  Result<int> ok = 5;
  Result<int> bad = ErrA;
  Result<void> fine;
  EXPECT_EQ(ok.value(), 5);
  EXPECT_TRUE(fine.has_value());
  ASSERT_TRUE(bad.has_error());
  EXPECT_TRUE(Is(bad.error(), ErrA));
  // value() on a failed result ends in throw_exception_from_error, which raises ErrorException.
  EXPECT_THROW(bad.value(), ErrorException);
}

}  // namespace
}  // namespace vrx::errs
