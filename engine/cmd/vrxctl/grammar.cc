// The command line: global options, the command table, and the params each
// command builds from its arguments.
#include <algorithm>
#include <charconv>

#include "engine/cmd/vrxctl/ctl.h"
#include "engine/cmd/vrxctl/print.h"
#include "engine/cmd/vrxctl/records.h"
#include "engine/internal/config/document.h"
#include "engine/internal/methods/records.h"

namespace vrx::ctl {

namespace {

using Args = std::vector<std::string>;

// A lone "-" fails the length test and counts as a plain argument, while "--" passes as an option,
// so the parsers must test for "--" themselves before they split the text.
bool isOption(std::string_view a) { return a.size() >= 2 && a[0] == '-'; }

// The first "=" splits name from value.
struct split {
  std::string name, value;
  // Tells "--label=" from "--label": both have an empty value, but just the first had a separator.
  bool eq = false;
};
// Cuts at the first separator and leaves later ones in the value, so "--pipe=a=b" gives "--pipe"
// and "a=b". With no separator the whole text becomes the name and eq stays false.
split splitAt(std::string_view a, char sep) {
  auto at = a.find(sep);
  if (at == std::string_view::npos) return {std::string(a), "", false};
  return {std::string(a.substr(0, at)), std::string(a.substr(at + 1)), true};
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

template <class T>
std::string encoded(const T& v) {
  auto text = api::Encode(v);
  // The tool's own records always encode.
  vrx::Check(text ? Error() : text.error());
  return *text;
}

// Starts a command with its method and renderer. Callers then take one of two paths: they set
// params at once from the arguments, or they set an input function that fills params later, after
// standard input has been read.
Command plainCmd(std::string method, RenderFunc render) {
  Command c;
  c.method = std::move(method);
  c.render = std::move(render);
  return c;
}

Result<Command> plain(std::string_view name, const Args& rest, std::string method, RenderFunc render) {
  if (!rest.empty()) return usagef("%s takes no further arguments", name);
  return plainCmd(std::move(method), std::move(render));
}

// parseOptions runs with no known options, so an option such as "--x" is refused, and its error is
// replaced by the simpler "takes one id". An id that begins with a dash can still be given after
// "--".
Result<Command> oneID(std::string_view name, const Args& rest, std::string method, RenderFunc render) {
  auto o = parseOptions(rest, {}, {});
  if (!o || o->args.size() != 1) return usagef("%s takes one id", name);
  Command c = plainCmd(std::move(method), std::move(render));
  c.params = encoded(methods::IDParams{o->args[0]});
  return c;
}

// Deleting commands print a fixed line naming the id.
Result<Command> deleteCmd(std::string_view name, const Args& rest, std::string method, std::string what,
                          std::string done) {
  // No renderer is passed here because the line to print depends on the id, which is known once
  // oneID has accepted the arguments.
  auto c = oneID(name, rest, std::move(method), {});
  if (!c) return c;
  // Parses the same arguments a second time to get the id back. The result can be used unchecked
  // because oneID has just succeeded on the same input with exactly one argument.
  auto o = parseOptions(rest, {}, {});
  c->render = fixedLine(what + " " + clean(o->args[0]) + " " + done);
  return c;
}

// (sub-command, the rest); none when there are no arguments.
std::optional<std::pair<std::string, Args>> subcommand(const Args& args) {
  // The empty result lets each caller choose what a bare command means: nodes and rules fall back
  // to a list, while dns and geo report a usage error.
  if (args.empty()) return std::nullopt;
  return std::pair{args[0], Args(args.begin() + 1, args.end())};
}

// Declared early because limitOf uses it before the definition further down.
Result<int64_t> wholeNumber(std::string_view key, std::string_view v);

// An absent --limit gives an empty optional, which is distinct from an explicit 0. Just the
// number's form is checked here, so a negative limit is passed on as typed.
Result<std::optional<int64_t>> limitOf(const Options& o) {
  auto it = o.values.find("--limit");
  if (it == o.values.end()) return std::optional<int64_t>();
  auto n = wholeNumber("--limit", it->second);
  if (!n) return n.error();
  return std::optional<int64_t>(*n);
}

// Gives "" both for an option that was left out and for one given an empty value. Code that must
// tell the two apart checks values.count instead, as the node label does.
std::string valueOf(const Options& o, const std::string& name) {
  auto it = o.values.find(name);
  return it == o.values.end() ? "" : it->second;
}

Result<Command> parseFlows(const Args& rest) {
  auto o = parseOptions(rest, {"--app", "--limit"}, {});
  if (!o) return o.error();
  if (!o->args.empty()) return usage("flows takes only --app and --limit");
  auto limit = limitOf(*o);
  if (!limit) return limit.error();
  Command c = plainCmd("flows.list", renderFlows);
  c.params = encoded(methods::FlowsQuery{valueOf(*o, "--app"), *limit});
  return c;
}

Result<Command> parseWatch(const Args& rest) {
  auto o = parseOptions(rest, {}, {});
  if (!o) return o.error();
  // Built without plainCmd, so render keeps its default value for this command.
  Command c;
  c.method = "events.subscribe";
  for (const auto& t : o->args) {
    if (t != "status" && t != "stats") return usagef("unknown topic%s; the topics are %s and %s", word(t), "status", "stats");
    // Repeats are dropped and the order of first mention is kept: "stats status stats" subscribes
    // to stats, then status.
    if (std::find(c.topics.begin(), c.topics.end(), t) == c.topics.end()) c.topics.push_back(t);
  }
  // Naming no topic means both of them, so the topic list sent is not empty.
  if (c.topics.empty()) c.topics = {"status", "stats"};
  c.params = encoded(api::Topics{c.topics});
  return c;
}

// The link, read from standard input and carried as a secret.
Result<api::Secret> readLink(Streams& io, std::string_view prompt) {
  auto text = readSecret(io, prompt);
  if (!text) return text.error();
  // Trimming removes the newline that usually ends piped or typed input, which would otherwise
  // become part of the link. Input of nothing but white space then counts as no link.
  std::string link = trimSpace(*text);
  if (link.empty()) return usage("no link on stdin");
  return api::Secret(std::move(link));
}

Result<Command> parseNodesAdd(const Args& rest) {
  auto o = parseOptions(rest, {"--id", "--label"}, {"--disabled"});
  if (!o) return o.error();
  if (!o->args.empty()) return usage("nodes add reads the link from stdin, never from an argument");
  methods::NodeCreate p;
  p.ID = valueOf(*o, "--id");
  // Label is set just when the option was given, so "--label=" sends an empty label while leaving
  // the option out keeps the field's default.
  if (o->values.count("--label")) p.Label = o->values["--label"];
  // Enabled is touched just to turn the node off. Without the flag it keeps the default of
  // NodeCreate.
  if (o->flags.count("--disabled")) p.Enabled = false;
  Command c = plainCmd("nodes.create", renderNode);
  // The params can't be encoded yet because the link is still missing. The function holds its own
  // copy of p, since it runs after this frame is gone, and is mutable because it writes the link
  // into that copy.
  c.input = [p](Streams& io, Command& cmd) mutable -> Error {
    auto link = readLink(io, "node link: ");
    if (!link) return link.error();
    p.Link = std::move(*link);
    cmd.params = encoded(p);
    return {};
  };
  return c;
}

// Decimal digits with an optional sign, within 64 bits.
Result<int64_t> wholeNumber(std::string_view key, std::string_view v) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is cut off here and the
  // minus stays.
  std::string_view num = (!v.empty() && v[0] == '+') ? v.substr(1) : v;
  // Either sign is cut off for the digit test, but a sign that stands alone is kept so that it
  // fails. "+5" and "-5" pass, while "+", "-" and "+-5" do not.
  std::string_view digits = (v.size() > 1 && (v[0] == '+' || v[0] == '-')) ? v.substr(1) : v;
  int64_t n = 0;
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto r = std::from_chars(num.data(), num.data() + num.size(), n);
    // Catches overflow, which the digit test can't see: 9223372036854775807 is accepted and
    // 9223372036854775808 is refused as out of range.
    ok = r.ec == std::errc() && r.ptr == num.data() + num.size();
  }
  if (!ok) return usagef("%s takes a whole number, not %q", key, v);
  return n;
}

// Unlike wholeNumber this takes no sign at all, so "+5" is refused. The range is that of an
// unsigned 64-bit number, and a larger value is reported like any other bad number.
Result<uint64_t> byteCount(std::string_view key, std::string_view v) {
  uint64_t n = 0;
  bool ok = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    ok = r.ec == std::errc() && r.ptr == v.data() + v.size();
  }
  if (!ok) return usagef("%s takes a whole number of bytes, not %q", key, v);
  return n;
}

// A duration in its canonical text: 90s is 1m30s.
Result<std::string> durationText(std::string_view key, std::string_view v) {
  auto d = gofmt::ParseDuration(v);
  if (!d) return usagef("%s takes a duration such as 10s or 15m, not %q", key, v);
  return gofmt::Duration(*d);
}

// Matches these exact spellings, so "tRUE" or "yes" is refused. On failure out is left as it was,
// and on success the comma operator assigns it before the empty Error is returned.
Error boolValue(std::string_view key, std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, Error();
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, Error();
  return usagef("%s takes true or false, not %q", key, v);
}

// Sets the one field that the key names and leaves the others alone, so repeated calls build up c.
// The returned Error tests true on failure, and the empty one at the end means success.
Error setNodeCarrier(methods::NodeCarriers& c, const std::string& key, const std::string& value) {
  if (key == "mode") {
    // The mode is passed on as typed, without a check against known modes.
    c.Mode = value;
  } else if (key == "udp" || key == "target") {
    auto n = wholeNumber("carriers." + key, value);
    if (!n) return n.error();
    (key == "udp" ? c.UDP : c.Target) = *n;
  } else if (key == "maxAge") {
    auto d = durationText("carriers.maxAge", value);
    if (!d) return d.error();
    c.MaxAge = *d;
  } else if (key == "byteBudget") {
    auto n = byteCount("carriers.byteBudget", value);
    if (!n) return n.error();
    c.ByteBudget = *n;
  } else {
    return usagef("--carriers: unknown key%s; the keys are mode, udp, target, maxAge and byteBudget", word(key));
  }
  return {};
}

Result<methods::NodeCarriers> parseNodeCarriers(std::string_view list) {
  methods::NodeCarriers c;
  // An empty list is valid and gives a default NodeCarriers. parseNodesSet still stores it in the
  // update, so "--carriers=" counts as a change.
  if (list.empty()) return c;
  std::vector<std::string> seen;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // Takes the text up to the next comma, or to the end when there is none. For "udp=2,target=3"
    // the first comma is at 5, so the item is "udp=2" and the next search starts at 6.
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto kv = splitAt(item, '=');
    // Also catches a stray comma: "udp=2," leaves an empty last item, which has no "=". An empty
    // value such as "mode=" passes this test and is left to setNodeCarrier.
    if (!kv.eq || kv.name.empty()) return usage("--carriers takes <key>=<value> pairs separated by commas");
    // Refuses a repeated key, which would otherwise silently overwrite the earlier value.
    if (std::find(seen.begin(), seen.end(), kv.name) != seen.end()) return usagef("--carriers: %s given twice", kv.name);
    seen.push_back(kv.name);
    if (auto err = setNodeCarrier(c, kv.name, kv.value)) return err;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return c;
}

Result<Command> parseNodesSet(const Args& rest) {
  auto o = parseOptions(rest, {"--label", "--carriers"}, {"--enable", "--disable", "--link"});
  if (!o) return o.error();
  if (o->args.size() != 1)
    return usage("nodes set takes one id; the link is read from stdin with --link, never from an argument");
  methods::NodeUpdate p;
  p.ID = o->args[0];
  if (o->values.count("--label")) p.Label = o->values["--label"];
  if (o->values.count("--carriers")) {
    auto c = parseNodeCarriers(o->values["--carriers"]);
    if (!c) return c.error();
    p.Carriers = *c;
  }
  bool enable = o->flags.count("--enable"), disable = o->flags.count("--disable");
  if (enable && disable) return usage("nodes set takes --enable or --disable, not both");
  // With neither flag Enabled stays untouched, so the update says nothing about it.
  if (enable || disable) p.Enabled = enable;
  Command c = plainCmd("nodes.update", renderNode);
  // This branch returns before the check for an empty update, because a new link is a change by
  // itself. Label, carriers and the enable state given beside --link travel in the captured p.
  if (o->flags.count("--link")) {
    c.input = [p](Streams& io, Command& cmd) mutable -> Error {
      auto link = readLink(io, "new node link: ");
      if (!link) return link.error();
      p.Link = std::move(*link);
      cmd.params = encoded(p);
      return {};
    };
    return c;
  }
  // Tests whether a field was set, not what it holds, so "--label=" passes as a change to an empty
  // label.
  if (!p.Label && !p.Enabled && !p.Carriers)
    return usage("nodes set needs --label, --enable, --disable, --carriers or --link");
  c.params = encoded(p);
  return c;
}

Result<Command> parseNodes(const Args& args) {
  auto sub = subcommand(args);
  if (!sub) return plain("nodes list", {}, "nodes.list", renderNodes);
  // The names refer into sub, so sub has to stay alive for as long as name and rest are used.
  auto& [name, rest] = *sub;
  if (name == "list") return plain("nodes list", rest, "nodes.list", renderNodes);
  if (name == "get") return oneID("nodes get", rest, "nodes.get", renderNode);
  if (name == "rm") return deleteCmd("nodes rm", rest, "nodes.delete", "node", "deleted");
  if (name == "add") return parseNodesAdd(rest);
  if (name == "set") return parseNodesSet(rest);
  if (name == "probe") {
    if (!rest.empty()) return usage("nodes probe reads the link from stdin, never from an argument");
    Command c = plainCmd("nodes.probe", renderProbe);
    // The link is the whole request, so nothing is captured and the params are built entirely from
    // standard input.
    c.input = [](Streams& io, Command& cmd) -> Error {
      auto link = readLink(io, "node link: ");
      if (!link) return link.error();
      cmd.params = encoded(NodeProbe{std::move(*link)});
      return {};
    };
    return c;
  }
  // word supplies its own leading space, which is why the format has none before %s.
  return usagef("unknown command nodes%s", word(name));
}

// A JSON object from standard input, strictly decoded into T; the params
// are the document as typed, trimmed.
template <class T>
Result<std::pair<std::string, T>> readObject(Streams& io, std::string_view what) {
  // At a terminal the end of input is Ctrl+D at the start of a line.
  auto doc = readDocument(io, "type the " + std::string(what) + " as JSON, then Enter and Ctrl+D:");
  if (!doc) return doc.error();
  std::string text = trimSpace(*doc);
  if (text.empty()) return usagef("no %s on stdin: give the %s as a JSON object", what, what);
  T target;
  // Decoding checks the document before it is sent and gives the caller fields to inspect. Strict
  // decoding into T also means a field added to the rule format must be added to T before this
  // tool can accept it.
  auto r = jsonx::DecodeStrict(text, target, api::maxNesting);
  if (!r) return usagef("the %s on stdin: %v", what, r.error());
  // Returns the text along with the decoded value so that the caller can send what was typed and
  // not a new encoding of it.
  return std::pair{std::move(text), std::move(target)};
}

// Commands that send a rule read from standard input.
template <class T>
Command objectCmd(std::string method, RenderFunc render, std::string what, std::string noID) {
  // T selects the record the document is checked against. noID is both a switch and a message:
  // when it is empty the id is not required, otherwise it is the error shown for a missing id.
  Command c = plainCmd(std::move(method), std::move(render));
  c.input = [what, noID](Streams& io, Command& cmd) -> Error {
    auto obj = readObject<T>(io, what);
    if (!obj) return obj.error();
    // Creating passes an empty noID, so a rule without an id goes through. An update needs the id,
    // as it names the rule to replace.
    if (!noID.empty() && obj->second.ID.empty()) return usage(noID);
    cmd.params = std::move(obj->first);
    return {};
  };
  return c;
}

Result<Command> parseRules(const Args& args) {
  auto sub = subcommand(args);
  if (!sub) return plain("rules list", {}, "rules.list", renderRules);
  auto& [name, rest] = *sub;
  if (name == "list") return plain("rules list", rest, "rules.list", renderRules);
  if (name == "get") return oneID("rules get", rest, "rules.get", renderRule);
  if (name == "rm") return deleteCmd("rules rm", rest, "rules.delete", "rule", "deleted");
  if (name == "add" || name == "set") {
    // The rule comes from standard input, so arguments are refused here and not silently ignored.
    if (!rest.empty()) return usagef("rules %s reads the rule as JSON from stdin and takes no arguments", name);
    if (name == "add") return objectCmd<methods::Rule>("rules.create", renderRule, "rule", "");
    return objectCmd<methods::Rule>("rules.update", renderRule, "rule",
                                    "the rule on stdin has no id: rules set replaces the rule with that id");
  }
  return usagef("unknown command rules%s", word(name));
}

Error setSetting(methods::SettingsUpdate& u, const std::string& key, const std::string& v) {
  using U = methods::SettingsUpdate;
  // Each table maps a key to the member it sets, so a new setting of an existing kind needs one
  // more row and no new branch. The tables are static and built on the first call, and their keys
  // view string literals, which last as long as the program.
  static const std::map<std::string_view, std::optional<std::string> U::*> texts = {
      {"inbound.listen", &U::InboundListen}, {"inbound.username", &U::Username}, {"tunnel.failMode", &U::FailMode},
      {"carriers.mode", &U::CarriersMode},   {"log.level", &U::LogLevel},        {"dns.default", &U::DNSDefault},
      {"dns.routeDirect", &U::DNSRouteDirect}, {"dns.routeNode", &U::DNSRouteNode}, {"geo.siteUrl", &U::GeoSiteURL},
      {"geo.ipUrl", &U::GeoIPURL}};
  static const std::map<std::string_view, std::optional<bool> U::*> bools = {
      {"inbound.allowLan", &U::AllowLan}, {"inbound.waitEstablished", &U::WaitEstablished},
      {"capture.enabled", &U::CaptureEnabled}};
  static const std::map<std::string_view, std::optional<int64_t> U::*> ints = {
      {"carriers.udp", &U::CarriersUDP}, {"carriers.target", &U::CarriersTarget},
      {"memory.budgetMiB", &U::MemoryBudgetMiB}, {"memory.softLimitMiB", &U::SoftLimitMiB}};
  static const std::map<std::string_view, std::optional<std::string> U::*> durations = {
      {"tunnel.failClosedWait", &U::FailClosedWait}, {"carriers.maxAge", &U::CarriersMaxAge},
      {"geo.updateInterval", &U::GeoUpdateInterval}};
  // The key is looked up in one table after another. No key stands in two of them, so the order of
  // the branches does not affect the result.
  if (auto it = texts.find(key); it != texts.end()) {
    // Setting the optional marks the field as given even when the text is empty, so "log.level="
    // differs from leaving log.level out. The text itself is not checked here.
    u.*(it->second) = v;
  } else if (auto it = bools.find(key); it != bools.end()) {
    // boolValue needs a plain bool to write to, and the field is an optional. Going through b also
    // leaves the field unset when the value is bad.
    bool b = false;
    if (auto err = boolValue(key, v, b)) return err;
    u.*(it->second) = b;
  } else if (auto it = ints.find(key); it != ints.end()) {
    auto n = wholeNumber(key, v);
    if (!n) return n.error();
    // Just the form of the number has been checked, so a negative or very large value within 64
    // bits is passed on.
    u.*(it->second) = *n;
  } else if (key == "carriers.byteBudget") {
    auto n = byteCount(key, v);
    if (!n) return n.error();
    u.CarriersByteBudget = *n;
  } else if (auto it = durations.find(key); it != durations.end()) {
    auto d = durationText(key, v);
    if (!d) return d.error();
    u.*(it->second) = *d;
  } else if (key == "defaultAction") {
    // "node:auto" gives the action "node" with "auto", and "direct" gives an action with an empty
    // second part. "node:" and ":auto" are refused, so a colon must have text on both sides.
    auto a = splitAt(v, ':');
    if (a.name.empty() || (a.eq && a.value.empty()))
      return usage("defaultAction takes <action> or <action>:<node>, such as node:auto or direct");
    u.DefaultAction = methods::DefaultAction{a.name, a.value};
  } else if (key == "dns.tunnel") {
    std::vector<std::string> list;
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string item = trimSpace(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (item.empty()) return usagef("%s takes addresses separated by commas, such as 1.1.1.1:53,8.8.8.8", key);
      list.push_back(std::move(item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    u.DNSTunnel = std::move(list);
  } else {
    std::string all;
    // The names come from config::SettingKeys and not from the tables above, so a new key has to
    // be added in both places to be accepted and also listed.
    for (auto k : config::SettingKeys) all += (all.empty() ? "" : ", ") + std::string(k);
    return usagef("unknown setting%s; the settings are %s", word(key), all);
  }
  return {};
}

Result<Command> parseSettings(const Args& rest) {
  if (rest.empty()) return usage("settings set needs at least one <key>=<value>");
  methods::SettingsUpdate u;
  std::vector<std::string> seen;
  bool password = false;
  for (const auto& a : rest) {
    // The pairs do not go through parseOptions, so an argument such as "--x=1" is treated as a
    // setting named "--x" and refused as unknown.
    auto kv = splitAt(a, '=');
    if (!kv.eq || kv.name.empty()) return usage("settings set takes <key>=<value> pairs");
    if (std::find(seen.begin(), seen.end(), kv.name) != seen.end()) return usagef("%s given twice", kv.name);
    seen.push_back(kv.name);
    // Handled before setSetting, which has no entry for this key. The value must be "-", which
    // keeps the password itself off the command line, and the error does not repeat what was
    // typed.
    if (kv.name == "inbound.password") {
      if (kv.value != "-")
        return usagef("the inbound password is read from stdin: give %s=- and the password on stdin",
                      "inbound.password");
      // Just noted here. The password is read after every pair has parsed, so a mistake in a later
      // pair is reported before anyone is prompted.
      password = true;
      continue;
    }
    if (auto err = setSetting(u, kv.name, kv.value)) return err;
  }
  Command c = plainCmd("settings.update", renderSettings);
  if (password) {
    // The other settings are captured by value and sent together with the password in one update.
    // Unlike a link, the text from readSecret is not trimmed here.
    c.input = [u](Streams& io, Command& cmd) mutable -> Error {
      auto text = readSecret(io, "inbound password: ");
      if (!text) return text.error();
      u.Password = api::Secret(std::move(*text));
      cmd.params = encoded(u);
      return {};
    };
  } else {
    c.params = encoded(u);
  }
  return c;
}

Result<Command> parseSettingsCommand(const Args& args) {
  auto sub = subcommand(args);
  if (!sub) return plain("settings get", {}, "settings.get", renderSettings);
  auto& [name, rest] = *sub;
  if (name == "get") return plain("settings get", rest, "settings.get", renderSettings);
  if (name == "set") return parseSettings(rest);
  return usagef("unknown command settings%s", word(name));
}

Result<Command> parseSelection(const Args& args) {
  auto sub = subcommand(args);
  if (!sub) return plain("selection get", {}, "selection.get", renderSelection);
  auto& [name, rest] = *sub;
  if (name == "get") return plain("selection get", rest, "selection.get", renderSelection);
  if (name == "set") {
    auto o = parseOptions(rest, {}, {});
    if (!o || o->args.size() != 1) return usage("selection set takes auto or one node id");
    Command c = plainCmd("selection.set", renderSelection);
    // "auto" is not treated specially: it is sent in the same field as a node id.
    c.params = encoded(methods::SelectionSet{o->args[0]});
    return c;
  }
  return usagef("unknown command selection%s", word(name));
}

Result<Command> parseDNSServer(const Args& rest, bool add) {
  const char* name = add ? "dns servers add" : "dns servers update";
  // The id is an option when adding but a plain argument when updating, so "--id" is an unknown
  // option for an update.
  auto o = add ? parseOptions(rest, {"--id", "--label", "--address", "--transport", "--path", "--node"}, {})
               : parseOptions(rest, {"--label", "--address", "--transport", "--path", "--node"}, {});
  if (!o) return o.error();
  DNSServer s;
  if (add) {
    if (!o->args.empty()) return usagef("%s takes only options", name);
    s.ID = valueOf(*o, "--id");
  } else {
    if (o->args.size() != 1) return usagef("%s takes one id", name);
    s.ID = o->args[0];
  }
  s.Address = valueOf(*o, "--address");
  // The address is required for an update as well as for a new server, and "--address=" counts as
  // missing.
  if (s.Address.empty()) return usagef("%s needs --address", name);
  // An option left out becomes empty text here, just like one given empty, so the record does not
  // tell the two apart.
  s.Label = valueOf(*o, "--label");
  s.Transport = valueOf(*o, "--transport");
  s.Path = valueOf(*o, "--path");
  s.Node = valueOf(*o, "--node");
  Command c = plainCmd(add ? "dns.servers.create" : "dns.servers.update", renderDNSServer);
  c.params = encoded(s);
  return c;
}

Result<Command> parseDNS(const Args& args) {
  auto sub = subcommand(args);
  // Unlike nodes, rules and settings, a bare dns has no default action.
  if (!sub) return usage("dns takes servers, rules, journal or check");
  auto& [name, rest] = *sub;
  if (name == "servers") {
    // Splits a second time for the verb. For "dns servers get x" the first split gives "servers"
    // and {get, x}, and this one gives "get" and {x}.
    auto s = subcommand(rest);
    if (!s) return plain("dns servers list", {}, "dns.servers.list", renderDNSServers);
    auto& [verb, more] = *s;
    if (verb == "list") return plain("dns servers list", more, "dns.servers.list", renderDNSServers);
    if (verb == "get") return oneID("dns servers get", more, "dns.servers.get", renderDNSServer);
    if (verb == "remove") return deleteCmd("dns servers remove", more, "dns.servers.delete", "DNS server", "removed");
    if (verb == "add" || verb == "update") return parseDNSServer(more, verb == "add");
    return usagef("unknown command dns servers%s", word(verb));
  }
  if (name == "rules") {
    auto s = subcommand(rest);
    if (!s) return plain("dns rules list", {}, "dns.rules.list", renderDNSRules);
    auto& [verb, more] = *s;
    if (verb == "list") return plain("dns rules list", more, "dns.rules.list", renderDNSRules);
    if (verb == "get") return oneID("dns rules get", more, "dns.rules.get", renderDNSRule);
    if (verb == "remove") return deleteCmd("dns rules remove", more, "dns.rules.delete", "DNS rule", "removed");
    if (verb == "add" || verb == "update") {
      if (!more.empty())
        return usagef("dns rules %s reads the DNS rule as JSON from stdin and takes no arguments", verb);
      if (verb == "add") return objectCmd<DNSRule>("dns.rules.create", renderDNSRule, "DNS rule", "");
      return objectCmd<DNSRule>(
          "dns.rules.update", renderDNSRule, "DNS rule",
          "the DNS rule on stdin has no id: dns rules update replaces the DNS rule with that id");
    }
    return usagef("unknown command dns rules%s", word(verb));
  }
  if (name == "journal") {
    auto o = parseOptions(rest, {"--name", "--limit"}, {});
    if (!o) return o.error();
    if (!o->args.empty()) return usage("dns journal takes only --name and --limit");
    auto limit = limitOf(*o);
    if (!limit) return limit.error();
    Command c = plainCmd("dns.journal", renderJournal);
    c.params = encoded(DNSJournalQuery{valueOf(*o, "--name"), *limit});
    return c;
  }
  if (name == "check") {
    auto o = parseOptions(rest, {}, {});
    if (!o || o->args.empty() || o->args.size() > 2) return usage("dns check takes a name and, optionally, a type");
    Command c = plainCmd("dns.check", renderCheck);
    // The optional second argument is the type, and an empty string stands for its absence.
    c.params = encoded(DNSCheckParams{o->args[0], o->args.size() > 1 ? o->args[1] : ""});
    return c;
  }
  return usagef("unknown command dns%s", word(name));
}

// The match is exact, so "IP" is refused. Both geo update and geo categories use this check, which
// keeps their accepted kinds the same.
Error geoKind(std::string_view kind) {
  if (kind == "site" || kind == "ip") return {};
  return usagef("the kind is site or ip, not %q", kind);
}

Result<Command> parseGeo(const Args& args) {
  auto sub = subcommand(args);
  if (!sub) return usage("geo takes status, update or categories");
  auto& [name, rest] = *sub;
  // Calls the same method as the plain status command and differs in the renderer alone.
  if (name == "status") return plain("geo status", rest, "status.get", renderGeoStatus);
  if (name == "update") {
    auto o = parseOptions(rest, {}, {});
    if (!o) return o.error();
    if (o->args.size() > 1) return usage("geo update takes site, ip or nothing");
    // With no argument Kind keeps its default, which is how an update without a chosen kind is
    // sent.
    GeoUpdateParams p;
    if (!o->args.empty()) {
      if (auto err = geoKind(o->args[0])) return err;
      p.Kind = o->args[0];
    }
    Command c = plainCmd("geo.update", fixedLine("geo download requested; geo status shows its progress"));
    c.params = encoded(p);
    return c;
  }
  if (name == "categories") {
    auto o = parseOptions(rest, {"--query", "--limit"}, {});
    if (!o) return o.error();
    if (o->args.size() != 1) return usage("geo categories takes site or ip");
    if (auto err = geoKind(o->args[0])) return err;
    auto limit = limitOf(*o);
    if (!limit) return limit.error();
    Command c = plainCmd("geo.categories", renderGeoCategories);
    c.params = encoded(GeoCategoriesQuery{o->args[0], valueOf(*o, "--query"), *limit});
    return c;
  }
  return usagef("unknown command geo%s", word(name));
}

}  // namespace

Error usage(std::string msg) { return errs::Make(usageError{std::move(msg)}); }

// Returns the name with a leading space when it is 1 to 32 characters of letters, digits, "-", "."
// or "_", and otherwise nothing. Messages thus read "unknown option --foo" or just "unknown
// option". Text with ":" or "/", such as a URL typed in the wrong place, is not echoed, and
// neither are control characters.
std::string word(std::string_view name) {
  if (name.empty() || name.size() > 32) return "";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return "";
  }
  return " " + std::string(name);
}

// Reads options up to the first plain argument and hands back the rest untouched. From {--pipe, p,
// nodes, list} it takes the pipe "p" and returns {nodes, list}. Global options therefore have to
// come before the command, since later ones are left to the command's own parser.
Result<std::pair<Globals, std::vector<std::string>>> parseGlobals(const std::vector<std::string>& args) {
  Globals g;
  size_t i = 0;
  for (; i < args.size() && isOption(args[i]); i++) {
    const std::string& a = args[i];
    // The "--" itself is consumed, so the command starts right after it.
    if (a == "--") {
      i++;
      break;
    }
    auto o = splitAt(a, '=');
    if (o.name == "-h" || o.name == "--help") {
      // Scanning goes on after help, so a bad global option later on is still reported as an
      // error.
      g.help = true;
    } else if (o.name == "--json") {
      if (o.eq) return usage("--json takes no value");
      g.json = true;
    } else if (o.name == "--pipe") {
      std::string v = o.value;
      // Takes the next argument as the value even if it starts with a dash, and moves i onto it so
      // that the loop does not read it again. If there is none, v stays empty and the check below
      // reports it.
      if (!o.eq && i + 1 < args.size()) v = args[++i];
      if (v.empty()) return usage("--pipe needs a pipe name");
      g.pipe = v;
    } else {
      return usagef("unknown option%s", word(o.name));
    }
  }
  // i is at most args.size(), because the value step above moves on just when another argument
  // exists. The range may be empty, which parseCommand reports as no command given.
  return std::pair{g, std::vector<std::string>(args.begin() + i, args.end())};
}

// Sorts arguments into valued options, flags and plain arguments. Options may stand before,
// between or after the plain ones, unlike in parseGlobals. A name in neither list is an error, so
// a new option must be added to its command's list before it can be read.
Result<Options> parseOptions(const std::vector<std::string>& args, std::initializer_list<std::string_view> valued,
                             std::initializer_list<std::string_view> flags) {
  Options o;
  bool ended = false;
  auto in = [](std::initializer_list<std::string_view> l, std::string_view n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Once "--" has been seen, everything is a plain argument, including a second "--".
    if (ended || !isOption(a)) {
      o.args.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    auto s = splitAt(a, '=');
    // Checked before the value is read, so "--limit 5 --limit=6" is refused whichever form each
    // use takes.
    if (o.values.count(s.name) || o.flags.count(s.name)) return usagef("%s given twice", s.name);
    if (in(valued, s.name)) {
      if (!s.eq) {
        if (i + 1 >= args.size()) return usagef("%s needs a value", s.name);
        // The next argument is taken whatever it looks like, so "--limit -5" gives the value "-5"
        // and does not treat it as an option.
        s.value = args[++i];
      }
      // An empty value is stored too, so a count on the map shows that the option was given.
      o.values[s.name] = s.value;
    } else if (in(flags, s.name)) {
      if (s.eq) return usagef("%s takes no value", s.name);
      o.flags[s.name] = true;
    } else {
      return usagef("unknown option%s", word(s.name));
    }
  }
  return o;
}

Result<Command> parseCommand(const std::vector<std::string>& args) {
  auto sub = subcommand(args);
  if (!sub) return usage("no command given");
  auto& [name, rest] = *sub;
  // Commands that take no arguments and need no input share this table. Each row gives the method
  // and its renderer, and plain refuses anything typed after the name.
  static const std::map<std::string_view, std::pair<const char*, RenderFunc>> plainOnes = {
      {"status", {"status.get", renderStatus}},
      {"info", {"engine.info", renderInfo}},
      {"connect", {"tunnel.connect", fixedLine("connect requested")}},
      {"disconnect", {"tunnel.disconnect", fixedLine("disconnect requested")}},
      {"retry", {"engine.retry", fixedLine("retry requested")}},
      {"dump", {"diag.dump", renderDump}},
      {"stats", {"stats.get", renderStats}},
  };
  if (auto it = plainOnes.find(name); it != plainOnes.end())
    return plain(name, rest, it->second.first, it->second.second);
  if (name == "help") {
    Command c;
    // Just the help mark is set; there is no method to call, and words after help are not looked
    // at.
    c.help = true;
    return c;
  }
  if (name == "flows") return parseFlows(rest);
  if (name == "watch") return parseWatch(rest);
  if (name == "nodes") return parseNodes(rest);
  if (name == "rules") return parseRules(rest);
  if (name == "settings") return parseSettingsCommand(rest);
  if (name == "selection") return parseSelection(rest);
  if (name == "dns") return parseDNS(rest);
  if (name == "geo") return parseGeo(rest);
  return usagef("unknown command%s", word(name));
}

}  // namespace vrx::ctl
