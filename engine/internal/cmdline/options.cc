/*
 * Collects a command's options and fills them from its arguments. Text, Flag and Value append an
 * option through add(), and which of text, flag or set is filled tells its kind. Parse then looks
 * up each name, writes to the storage that Text and Flag handed out or calls the set function, and
 * returns the remaining arguments. Options must be defined before Parse, and the pointers last
 * only as long as the set.
 */
#include "engine/internal/cmdline/options.h"

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::cmdline {

OptionSet::option* OptionSet::find(std::string_view name) {
  for (auto& o : opts_)
    if (o->name == name) return o.get();
  return nullptr;
}

// Each option has its own allocation, so the returned reference and the pointers given to callers
// stay valid while opts_ grows.
OptionSet::option& OptionSet::add(const std::string& name, std::string help) {
  auto o = std::make_unique<option>();
  o->name = name;
  o->help = std::move(help);
  opts_.push_back(std::move(o));
  return *opts_.back();
}

std::string* OptionSet::Text(const std::string& name, std::string def, std::string help, std::string arg) {
  auto& o = add(name, std::move(help));
  o.arg = std::move(arg);
  o.text = std::make_unique<std::string>(std::move(def));
  return o.text.get();
}

bool* OptionSet::Flag(const std::string& name, std::string help) {
  auto& o = add(name, std::move(help));
  o.flag = std::make_unique<bool>(false);
  return o.flag.get();
}

void OptionSet::Value(const std::string& name, std::string help, SetFunc set, bool boolStyle, std::string arg) {
  auto& o = add(name, std::move(help));
  o.set = std::move(set);
  o.boolStyle = boolStyle;
  // Without an arg, Defaults lists a boolean-style option with no value name.
  if (!boolStyle) o.arg = std::move(arg);
}

// Stops at the first error; options read before it keep their new values.
Result<std::vector<std::string>> OptionSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // Quotes one argument, not the rest: in "-- --data --debug" the last is an option again. A
      // "--" at the end is dropped.
      if (i + 1 < args.size()) pos.push_back(args[++i]);
      continue;
    }
    // A lone "-" and an empty argument are positional.
    if (a.size() < 2 || a[0] != '-') {
      pos.push_back(a);
      continue;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    // Comes before the syntax check, so an argument of the right shape with a third dash is
    // positional rather than an error.
    if (shaped_ && shaped_(a) && body != "h" && body != "help" && !find(body)) {
      pos.push_back(a);
      continue;
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') return errs::New("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=": --data=a=b gives "a=b", and --data= gives an empty value without
    // taking the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "h" || body == "help") return ErrHelp;
    option* o = find(body);
    if (!o) return errs::New("flag provided but not defined: -" + body);
    if (o->flag) {
      if (!value || *value == "true" || *value == "1") *o->flag = true;
      else if (*value == "false" || *value == "0") *o->flag = false;
      else return errs::New(gofmt::Sprintf("invalid boolean value %q for -%s", *value, body));
      continue;
    }
    if (o->set && o->boolStyle) {
      if (auto e = o->set(value ? *value : "true"))
        return errs::New(gofmt::Sprintf("invalid boolean value %q for -%s: %s", value.value_or("true"), body,
                                        e.Message()));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return errs::New("flag needs an argument: -" + body);
      // Taken as it stands, even when it begins with a dash.
      value = args[++i];
    }
    if (o->set) {
      if (auto e = o->set(*value))
        return errs::New(gofmt::Sprintf("invalid value %q for flag -%s: %s", *value, body, e.Message()));
      continue;
    }
    *o->text = *value;
  }
  return pos;
}

std::string OptionSet::Defaults() const {
  std::string out;
  for (const auto& o : opts_) {
    out += "  --" + o->name;
    if (!o->arg.empty() && !o->flag) out += " <" + o->arg + ">";
    out += "\n";
    if (!o->help.empty()) out += "        " + o->help + "\n";
  }
  return out;
}

}  // namespace vrx::cmdline
