/*
 * Builds immutable error trees and searches them. A node holds a text, alone or with either a code
 * or the errors it wraps, and the text is composed once, when the error is made. Wrap and Join end
 * in Wrapping, while Errno and PathError end in FromCode. Is and CodeOf pass a test to
 * detail::FindIf, which does the walking for them.
 */
#include "engine/internal/errs/errs.h"

#include <boost/throw_exception.hpp>

namespace vrx {

namespace {
// Message returns a reference, so the text of the empty error needs storage that outlives the
// call.
const std::string kNil = "<nil>";
}

const std::string& Error::Message() const noexcept { return node_ ? node_->Text() : kNil; }

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(ErrorException(e), loc);
}

namespace errs {
namespace {

class TextNode final : public Node {
 public:
  explicit TextNode(std::string text) : Node(std::move(text)) {}
};

class CodeNode final : public Node {
 public:
  CodeNode(std::error_code code, std::string text) : Node(std::move(text)), code_(code) {}
  const std::error_code* Code() const noexcept override { return &code_; }

 private:
  std::error_code code_;
};

class WrapNode final : public Node {
 public:
  WrapNode(std::string text, std::vector<Error> wrapped) : Node(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::span<const Error> Unwrapped() const noexcept override { return wrapped_; }

 private:
  std::vector<Error> wrapped_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<const TextNode>(std::move(text))); }

Error FromCode(std::error_code code) { return FromCode(code, code.message()); }

Error FromCode(std::error_code code, std::string text) {
  return Error(std::make_shared<const CodeNode>(code, std::move(text)));
}

Error Errno(int errnum) { return FromCode(std::error_code(errnum, std::generic_category())); }

Error PathError(int errnum, std::string_view op, std::string_view path) {
  std::error_code code(errnum, std::generic_category());
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(code.message());
  return FromCode(code, std::move(text));
}

Error Wrap(const Error& err, std::string_view prefix) {
  if (!err) return {};
  std::string text;
  text.reserve(prefix.size() + 2 + err.Message().size());
  text.append(prefix).append(": ").append(err.Message());
  // The original handle goes in beside the copied text; without it Is and CodeOf could not reach
  // err.
  return Wrapping(std::move(text), {err});
}

Error Wrapping(std::string text, std::vector<Error> wrapped) {
  // Empty handles have no node to match. Even if none remain the result is a set error, whereas
  // Join returns an empty one.
  std::erase_if(wrapped, [](const Error& e) { return !e; });
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(wrapped)));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text.push_back('\n');
    text += errs[i].Message();
  }
  return Wrapping(std::move(text), std::move(errs));
}

namespace detail {
// Tests a node before the errors it wraps, and an earlier wrapped error with its whole subtree
// before the next. The pointer is borrowed from the tree, so some handle must keep that tree
// alive.
const Node* FindIf(const Error& err, bool (*pred)(const Node*, const void*), const void* arg) noexcept {
  const Node* n = err.node();
  if (!n) return nullptr;
  if (pred(n, arg)) return n;
  for (const Error& inner : n->Unwrapped()) {
    if (const Node* found = FindIf(inner, pred, arg)) return found;
  }
  return nullptr;
}
}  // namespace detail

bool Is(const Error& err, const Error& target) noexcept {
  // An empty target has no node for the walk to find, so it matches just an empty err.
  if (!target) return !err;
  auto pred = +[](const Node* n, const void* t) { return n == t; };
  return detail::FindIf(err, pred, target.node()) != nullptr;
}

bool Is(const Error& err, const std::error_code& code) noexcept {
  auto pred = +[](const Node* n, const void* c) {
    const std::error_code* own = n->Code();
    return own && *own == *static_cast<const std::error_code*>(c);
  };
  return detail::FindIf(err, pred, &code) != nullptr;
}

bool Is(const Error& err, std::errc cond) noexcept {
  auto pred = +[](const Node* n, const void* c) {
    const std::error_code* own = n->Code();
    // Comparing with an errc goes through error conditions, so a code of another category matches
    // if it maps to the same condition; the overload above wants value and category equal.
    return own && *own == *static_cast<const std::errc*>(c);
  };
  return detail::FindIf(err, pred, &cond) != nullptr;
}

const std::error_code* CodeOf(const Error& err) noexcept {
  auto pred = +[](const Node* n, const void*) { return n->Code() != nullptr; };
  const Node* n = detail::FindIf(err, pred, nullptr);
  // Points into a node owned by err's tree; copy the code if it must outlast the error.
  return n ? n->Code() : nullptr;
}

}  // namespace errs
}  // namespace vrx
