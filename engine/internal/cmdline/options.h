// The options of a program's command, read the way every vrx program reads
// them: one or two leading dashes, a text option's value after "=" or as the
// next argument, a boolean one's value only after "=", positional arguments
// anywhere, and "--" to quote the argument after it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::cmdline {

// -h or --help was given; the caller prints the command's help.
inline const Error ErrHelp = errs::New("flag: help requested");

class OptionSet {
 public:
  // Sets an option of its own kind from its text.
  using SetFunc = std::function<Error(std::string_view)>;

  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // A text option; arg names its value in the option list.
  std::string* Text(const std::string& name, std::string def, std::string help = "", std::string arg = "value");
  // A boolean option: true when written alone, else "true", "1", "false"
  // or "0" after "=".
  bool* Flag(const std::string& name, std::string help = "");
  // An option whose value set parses. A boolean-style one takes a value
  // only after "="; written alone it is set from "true".
  void Value(const std::string& name, std::string help, SetFunc set, bool boolStyle, std::string arg = "value");
  // Arguments of this shape that name no option are positional, even
  // when they begin with a dash (device ids may).
  void PositionalShape(std::function<bool(std::string_view)> shaped) { shaped_ = std::move(shaped); }

  // The positional arguments; ErrHelp for -h or --help; otherwise an error
  // whose text names the offending option.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The options in the order defined, each with its help text on the line
  // below.
  std::string Defaults() const;
  const std::string& Name() const { return name_; }

 private:
  struct option {
    std::string name, help, arg;
    std::unique_ptr<std::string> text;
    std::unique_ptr<bool> flag;
    SetFunc set;
    bool boolStyle = false;
  };
  option* find(std::string_view name);
  option& add(const std::string& name, std::string help);

  std::string name_;
  std::vector<std::unique_ptr<option>> opts_;
  std::function<bool(std::string_view)> shaped_;
};

}  // namespace vrx::cmdline
