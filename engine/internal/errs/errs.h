// Error values in the style the whole code base uses: an immutable, cheap to
// copy handle (empty means "no error"), sentinels compared by identity, and
// wrapping that keeps every wrapped error reachable for Is and As.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

namespace vrx {

namespace errs {
class Node;
}

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const errs::Node> node) noexcept : node_(std::move(node)) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The error's text; "<nil>" for the empty error, as the logs expect.
  const std::string& Message() const noexcept;
  const errs::Node* node() const noexcept { return node_.get(); }

  // Identity, not text: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const errs::Node> node_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Found by boost::system::result through argument-dependent lookup when
// value() is called on a result that holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// The exception thrown by Result::value() and by Check().
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override { return err_.Message().c_str(); }
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
};

namespace errs {

class Node {
 public:
  virtual ~Node() = default;
  const std::string& Text() const noexcept { return text_; }
  // The errors this one wraps; Is and As walk them depth first.
  virtual std::span<const Error> Unwrapped() const noexcept { return {}; }
  virtual const std::error_code* Code() const noexcept { return nullptr; }

 protected:
  explicit Node(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// A sentinel error with a fixed text.
Error New(std::string text);

// An operating-system or library error code.
Error FromCode(std::error_code code);
// The same with a text of our own in place of the code's message.
Error FromCode(std::error_code code, std::string text);
// An errno value as a system error.
Error Errno(int errnum);
// A failed system call on a path, as Go's *PathError prints it: "op path:
// message", counting as the errno.
Error PathError(int errnum, std::string_view op, std::string_view path);

// "prefix: err", counting as err. An empty err gives an empty error.
Error Wrap(const Error& err, std::string_view prefix);

// A text that wraps several errors at once (what "%w ... %w" builds).
Error Wrapping(std::string text, std::vector<Error> wrapped);

// The non-empty errors joined with newlines, counting as each of them; empty
// when none is set.
Error Join(std::initializer_list<Error> errs);
Error Join(std::vector<Error> errs);

// True when err is target or wraps it anywhere.
bool Is(const Error& err, const Error& target) noexcept;
// True when err is or wraps an error code equal to code.
bool Is(const Error& err, const std::error_code& code) noexcept;
bool Is(const Error& err, std::errc cond) noexcept;

// The first error code in err's tree, if any.
const std::error_code* CodeOf(const Error& err) noexcept;

// Typed errors: any T with `std::string Message() const`. An optional
// `vrx::Error Unwrap() const` makes the wrapped error reachable too.
template <class T>
class TypedNode final : public Node {
 public:
  explicit TypedNode(T value) : Node(value.Message()), value_(std::move(value)) {
    if constexpr (requires(const T& v) { { v.Unwrap() } -> std::convertible_to<vrx::Error>; }) {
      if (auto inner = value_.Unwrap()) unwrapped_.push_back(std::move(inner));
    }
  }
  const T& value() const noexcept { return value_; }
  std::span<const vrx::Error> Unwrapped() const noexcept override { return unwrapped_; }

 private:
  T value_;
  std::vector<vrx::Error> unwrapped_;
};

template <class T>
vrx::Error Make(T value) {
  return vrx::Error(std::make_shared<const TypedNode<T>>(std::move(value)));
}

namespace detail {
const Node* FindIf(const vrx::Error& err, bool (*pred)(const Node*, const void*), const void* arg) noexcept;
}

// The first typed error of type T in err's tree, or null.
template <class T>
const T* As(const vrx::Error& err) noexcept {
  auto pred = +[](const Node* n, const void*) { return dynamic_cast<const TypedNode<T>*>(n) != nullptr; };
  const Node* n = detail::FindIf(err, pred, nullptr);
  return n ? &static_cast<const TypedNode<T>*>(n)->value() : nullptr;
}

}  // namespace errs

// Throws ErrorException when err is set: for places where an error is a broken
// invariant rather than an expected failure.
inline void Check(const Error& err) {
  if (err) throw ErrorException(err);
}

}  // namespace vrx
