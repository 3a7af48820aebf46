/*
 * Checks the control tool at four levels: turning arguments and stdin into a method with JSON
 * params, rendering engine answers as text, reading hidden input at a terminal, and whole runs
 * against an engine played by a thread on a Unix socket. The grammar tests go through build, which
 * parses a command and then runs its input step on an in-memory stdin. The printer tests go
 * through printed, which fixes clock and zone so that times come out the same on any machine. The
 * terminal tests hand one end of a pseudo-terminal to the reader and type at the other. The run
 * tests catch both output streams in pipes.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/cmd/vrxctl/ctl.h"
#include "engine/cmd/vrxctl/print.h"
#include "engine/cmd/vrxctl/records.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/stats/public.h"

namespace vrx::ctl {
namespace {

using namespace std::chrono_literals;

// No error reads as the empty text, so a test can compare messages without first asking whether
// there is an error.
std::string messageOf(const Error& err) { return err ? err.Message() : ""; }

// A file holding text as standard input.
int inputOf(const std::string& text) {
  // An in-memory file reports end of input after its last byte and takes text of any size here
  // without a second thread, which a pipe would need once its buffer is full.
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  // The write leaves the offset at the end of the file. Without the seek back to 0 that follows,
  // the first read would find end of input.
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  // The descriptor belongs to the caller, who closes it after the input step or the run.
  return fd;
}

// The command's method and params once its input step has read stdin.
struct built {
  // An empty err means success. After a failure method and params are both empty, so a case that
  // expects an error compares err alone.
  std::string method, params, err;
};
// Takes a command as far as it goes without a connection: parse, then the input step if there is
// one. A mistake in either stage comes back in err. Text given for a command without an input step
// is never read.
built build(const std::vector<std::string>& args, const std::string& stdinText = "") {
  auto c = parseCommand(args);
  if (!c) {
    // A grammar mistake must be a usageError, the type that leads to exit status 2 and the usage
    // hint. An error of another type fails here even if its message is right.
    EXPECT_TRUE(errs::As<usageError>(c.error())) << c.error().Message();
    return {"", "", c.error().Message()};
  }
  if (c->input) {
    // OwnIn is false, so the input step reads plain lines and leaves the terminal alone, also when
    // the tests are started from one.
    Streams io{inputOf(stdinText), 1, 2, false};
    // The command is passed by reference because the step may complete it: for "nodes add" the
    // link in params comes from stdin. Method and params are therefore read only after this call.
    auto err = c->input(io, *c);
    ::close(io.In);
    if (err) {
      EXPECT_TRUE(errs::As<usageError>(err)) << err.Message();
      return {"", "", err.Message()};
    }
  }
  // Absent params and an empty object are different requests. "status" must give "(none)", while
  // "flows --app=" must give "{}", its empty filter left out.
  return {c->method, c->params.value_or("(none)"), ""};
}

// The params are compared as exact JSON text, so the order of keys counts. It follows a fixed
// order and not the order typed: inbound.password comes before defaultAction though it was given
// after it. Durations are normalised, 90s to "1m30s" and 0 to "0s", and a topic named twice is
// sent once. "nodes set" sends just the fields given, while "dns servers update" sends each field,
// the missing ones as "". A rule read as JSON keeps its inner spacing and loses only the blanks
// around it.
TEST(Grammar, CommandsBuildTheirParams) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText, method, params;
  } cases[] = {
      {{"status"}, "", "status.get", "(none)"},
      {{"nodes"}, "", "nodes.list", "(none)"},
      {{"nodes", "rm", "--", "-n1"}, "", "nodes.delete", R"({"id":"-n1"})"},
      {{"flows", "--limit", "+5", "--app=C:/x.exe"}, "", "flows.list", R"({"app":"C:/x.exe","limit":5})"},
      {{"flows", "--app="}, "", "flows.list", "{}"},
      {{"watch", "stats", "stats", "status"}, "", "events.subscribe", R"({"topics":["stats","status"]})"},
      {{"watch"}, "", "events.subscribe", R"({"topics":["status","stats"]})"},
      {{"nodes", "add", "--label", "", "--disabled"}, "  vrx://n?s=1 \r\n", "nodes.create",
       R"({"link":"vrx://n?s=1","label":"","enabled":false})"},
      {{"nodes", "set", "n1", "--link"}, "vrx://new\nrest", "nodes.update", R"({"id":"n1","link":"vrx://new"})"},
      {{"nodes", "set", "n1", "--carriers="}, "", "nodes.update", R"({"id":"n1","carriers":{}})"},
      {{"nodes", "set", "n1", "--enable", "--carriers", "mode=udp,udp=2,maxAge=90s,byteBudget=100"}, "",
       "nodes.update", R"({"id":"n1","enabled":true,"carriers":{"mode":"udp","udp":2,"maxAge":"1m30s","byteBudget":100}})"},
      {{"nodes", "probe"}, "vrx://p\n", "nodes.probe", R"({"link":"vrx://p"})"},
      {{"rules", "set"}, " {\"id\":\"r1\", \"action\":\"direct\"}\n", "rules.update",
       R"({"id":"r1", "action":"direct"})"},
      {{"settings", "set", "tunnel.failClosedWait=90s", "geo.updateInterval=1h", "carriers.maxAge=0",
        "capture.enabled=T", "dns.tunnel= 1.1.1.1:53 , 8.8.8.8", "defaultAction=node:auto", "carriers.udp=-3",
        "carriers.byteBudget=18446744073709551615", "log.level="},
       "", "settings.update",
       R"({"tunnel.failClosedWait":"1m30s","defaultAction":{"action":"node","node":"auto"},"carriers.udp":-3,)"
       R"("carriers.maxAge":"0s","carriers.byteBudget":18446744073709551615,"log.level":"","capture.enabled":true,)"
       R"("dns.tunnel":["1.1.1.1:53","8.8.8.8"],"geo.updateInterval":"1h0m0s"})"},
      {{"settings", "set", "defaultAction=direct", "inbound.password=-"}, "pass word\r\n", "settings.update",
       R"({"inbound.password":"pass word","defaultAction":{"action":"direct"}})"},
      {{"selection", "set", "auto"}, "", "selection.set", R"({"selection":"auto"})"},
      {{"dns", "servers", "update", "s1", "--address", "9.9.9.9"}, "", "dns.servers.update",
       R"({"id":"s1","label":"","address":"9.9.9.9","transport":"","path":"","node":""})"},
      {{"dns", "check", "example.com", "AAAA"}, "", "dns.check", R"({"name":"example.com","type":"AAAA"})"},
      {{"dns", "journal", "--limit=-1"}, "", "dns.journal", R"({"limit":-1})"},
      {{"dns", "rules", "update"}, R"({"id":"d1","domains":[]})", "dns.rules.update", R"({"id":"d1","domains":[]})"},
      {{"geo", "update"}, "", "geo.update", "{}"},
      {{"geo", "categories", "ip", "--query", "cn"}, "", "geo.categories", R"({"kind":"ip","query":"cn"})"},
      {{"geo", "status"}, "", "status.get", "(none)"},
  };
  for (const auto& c : cases) {
    auto got = build(c.args, c.stdinText);
    EXPECT_EQ(got.err, "") << c.args[0];
    // The params go into the failure message because many cases share the same first argument,
    // which would not tell them apart.
    EXPECT_EQ(got.method, c.method) << c.params;
    EXPECT_EQ(got.params, c.params);
  }
}

// Each want is the start of the message. Where the JSON decoder adds its own words, as for a
// duplicate key or text after the object, the case fixes only "the rule on stdin: ".
TEST(Grammar, Mistakes) {
  // Too long for word to repeat: "bogus" appears in its message, while 33 letters, or a name with
  // a space such as "a b", leave the bare "unknown command".
  std::string long33(33, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string stdinText, want;
  } cases[] = {
      {{}, "", "no command given"},
      {{"bogus"}, "", "unknown command bogus"},
      {{long33}, "", "unknown command"},
      {{"a b"}, "", "unknown command"},
      {{"status", "x"}, "", "status takes no further arguments"},
      {{"nodes", "list", "x"}, "", "nodes list takes no further arguments"},
      {{"dns", "servers", "-x"}, "", "unknown command dns servers"},
      {{"nodes", "frob"}, "", "unknown command nodes frob"},
      {{"dns"}, "", "dns takes servers, rules, journal or check"},
      {{"geo"}, "", "geo takes status, update or categories"},
      {{"nodes", "rm"}, "", "nodes rm takes one id"},
      {{"rules", "get", "a", "b"}, "", "rules get takes one id"},
      {{"dns", "rules", "remove", "--x", "a"}, "", "dns rules remove takes one id"},
      {{"flows", "--limit", "1", "--limit=2"}, "", "--limit given twice"},
      {{"flows", "--", "--app"}, "", "flows takes only --app and --limit"},
      {{"flows", "--limit"}, "", "--limit needs a value"},
      {{"flows", "--limit", "1.5"}, "", R"(--limit takes a whole number, not "1.5")"},
      {{"flows", "--limit", "99999999999999999999"}, "", R"(--limit takes a whole number, not "99999999999999999999")"},
      {{"flows", "--color"}, "", "unknown option --color"},
      {{"watch", "flows"}, "", "unknown topic flows; the topics are status and stats"},
      {{"nodes", "add", "vrx://secret"}, "", "nodes add reads the link from stdin, never from an argument"},
      {{"nodes", "add", "--disabled=1"}, "", "--disabled takes no value"},
      {{"nodes", "add"}, " \n", "no link on stdin"},
      {{"nodes", "set"}, "", "nodes set takes one id; the link is read from stdin with --link, never from an argument"},
      {{"nodes", "set", "n1"}, "", "nodes set needs --label, --enable, --disable, --carriers or --link"},
      {{"nodes", "set", "n1", "--enable", "--disable"}, "", "nodes set takes --enable or --disable, not both"},
      {{"nodes", "set", "n1", "--carriers", "udp=1,udp=2"}, "", "--carriers: udp given twice"},
      {{"nodes", "set", "n1", "--carriers", "udp=1,,mode=x"}, "", "--carriers takes <key>=<value> pairs separated by commas"},
      {{"nodes", "set", "n1", "--carriers", "=1"}, "", "--carriers takes <key>=<value> pairs separated by commas"},
      {{"nodes", "set", "n1", "--carriers", "speed=1"}, "",
       "--carriers: unknown key speed; the keys are mode, udp, target, maxAge and byteBudget"},
      {{"nodes", "set", "n1", "--carriers", "maxAge=soon"}, "",
       R"(carriers.maxAge takes a duration such as 10s or 15m, not "soon")"},
      {{"nodes", "probe", "x"}, "", "nodes probe reads the link from stdin, never from an argument"},
      {{"rules", "add", "x"}, "", "rules add reads the rule as JSON from stdin and takes no arguments"},
      {{"rules", "add"}, " \n ", "no rule on stdin: give the rule as a JSON object"},
      {{"rules", "set"}, R"({"action":"direct"})", "the rule on stdin has no id: rules set replaces the rule with that id"},
      {{"rules", "add"}, R"({"id":"r","colour":1})", R"(the rule on stdin: json: unknown field "colour")"},
      {{"rules", "add"}, R"({"id":"r","ID":"s"})", "the rule on stdin: "},
      {{"rules", "add"}, R"({"id":"r"} {})", "the rule on stdin: "},
      {{"dns", "rules", "update"}, R"({"order":1})",
       "the DNS rule on stdin has no id: dns rules update replaces the DNS rule with that id"},
      {{"dns", "rules", "add", "x"}, "", "dns rules add reads the DNS rule as JSON from stdin and takes no arguments"},
      {{"settings", "set"}, "", "settings set needs at least one <key>=<value>"},
      {{"settings", "set", "log.level"}, "", "settings set takes <key>=<value> pairs"},
      {{"settings", "set", "=x"}, "", "settings set takes <key>=<value> pairs"},
      {{"settings", "set", "log.level=a", "log.level=b"}, "", "log.level given twice"},
      {{"settings", "set", "inbound.password=x"}, "",
       "the inbound password is read from stdin: give inbound.password=- and the password on stdin"},
      {{"settings", "set", "capture.enabled=yes"}, "", R"(capture.enabled takes true or false, not "yes")"},
      {{"settings", "set", "memory.budgetMiB=1e3"}, "", R"(memory.budgetMiB takes a whole number, not "1e3")"},
      {{"settings", "set", "carriers.byteBudget=-1"}, "", R"(carriers.byteBudget takes a whole number of bytes, not "-1")"},
      {{"settings", "set", "tunnel.failClosedWait=10"}, "",
       R"(tunnel.failClosedWait takes a duration such as 10s or 15m, not "10")"},
      {{"settings", "set", "defaultAction=node:"}, "",
       "defaultAction takes <action> or <action>:<node>, such as node:auto or direct"},
      {{"settings", "set", "defaultAction=:n1"}, "",
       "defaultAction takes <action> or <action>:<node>, such as node:auto or direct"},
      {{"settings", "set", "dns.tunnel=1.1.1.1,,8.8.8.8"}, "",
       "dns.tunnel takes addresses separated by commas, such as 1.1.1.1:53,8.8.8.8"},
      {{"settings", "set", "proxy.port=1"}, "",
       "unknown setting proxy.port; the settings are inbound.listen, inbound.allowLan, inbound.username, "
       "inbound.password, inbound.waitEstablished, tunnel.failMode, tunnel.failClosedWait, defaultAction, "
       "carriers.mode, carriers.udp, carriers.target, carriers.maxAge, carriers.byteBudget, memory.budgetMiB, "
       "memory.softLimitMiB, log.level, capture.enabled, dns.default, dns.routeDirect, dns.routeNode, dns.tunnel, "
       "geo.siteUrl, geo.ipUrl, geo.updateInterval"},
      {{"selection", "set"}, "", "selection set takes auto or one node id"},
      {{"dns", "servers", "add", "x"}, "", "dns servers add takes only options"},
      {{"dns", "servers", "add", "--label", "l"}, "", "dns servers add needs --address"},
      {{"dns", "servers", "update", "--address", "1.1.1.1"}, "", "dns servers update takes one id"},
      {{"dns", "servers", "update", "s", "--id", "t"}, "", "unknown option --id"},
      {{"dns", "journal", "x"}, "", "dns journal takes only --name and --limit"},
      {{"dns", "check"}, "", "dns check takes a name and, optionally, a type"},
      {{"dns", "check", "a", "b", "c"}, "", "dns check takes a name and, optionally, a type"},
      {{"geo", "update", "SITE"}, "", R"(the kind is site or ip, not "SITE")"},
      {{"geo", "update", "site", "ip"}, "", "geo update takes site, ip or nothing"},
      {{"geo", "categories"}, "", "geo categories takes site or ip"},
      {{"geo", "categories", "all"}, "", R"(the kind is site or ip, not "all")"},
  };
  for (const auto& c : cases) {
    auto got = build(c.args, c.stdinText);
    // A command accepted by mistake gives an empty err, which differs from the non-empty want and
    // so fails. The first case has no arguments, hence the test for empty before args[0] is used.
    EXPECT_EQ(got.err.substr(0, c.want.size()), c.want) << (c.args.empty() ? "" : c.args[0]);
    // The prefix check alone would accept "unknown command" followed by the very name that must
    // not be repeated, so the bare message is compared whole.
    if (c.want.rfind("unknown command", 0) == 0 && c.want == "unknown command") EXPECT_EQ(got.err, c.want);
  }
}

// Global options end at the first argument that is not one: "-" counts as such an argument, and
// "--" is dropped while what follows it is kept as typed. A second --pipe replaces the first,
// unlike a command's own options, where a repeat is a mistake. "--help=yes" is accepted although
// "--json=1" is refused. Members left out at the end of a case are empty or false.
TEST(Grammar, GlobalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string pipe, rest, err;
    bool json = false, help = false;
  } cases[] = {
      {{"--json", "--pipe", "/p", "status"}, "/p", "status", "", true},
      {{"--pipe=/a", "--pipe=/b", "-", "x"}, "/b", "- x"},
      {{"--", "--json"}, "", "--json"},
      {{"--help=yes", "nodes", "set"}, "", "nodes set", "", false, true},
      {{"-h"}, "", "", "", false, true},
      {{"-x", "status"}, "", "", "unknown option -x"},
      {{"--pipe"}, "", "", "--pipe needs a pipe name"},
      {{"--pipe="}, "", "", "--pipe needs a pipe name"},
      {{"--json=1"}, "", "", "--json takes no value"},
      {{"--bad option"}, "", "", "unknown option"},
  };
  for (const auto& c : cases) {
    auto g = parseGlobals(c.args);
    // The error cases stop after the message, since a failed parse has no globals or rest to look
    // at.
    if (!c.err.empty()) {
      ASSERT_FALSE(g) << c.err;
      EXPECT_EQ(g.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(g) << g.error().Message();
    std::string rest;
    // The remaining arguments are joined with single spaces, so "-" and "x" are compared as "- x".
    for (const auto& a : g->second) rest += (rest.empty() ? "" : " ") + a;
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(g->first.pipe, c.pipe);
    EXPECT_EQ(g->first.json, c.json);
    EXPECT_EQ(g->first.help, c.help);
  }
}

// ---- printers

std::tm utc(time_t t) {
  // Breaks a time down in UTC. It stands in for the local zone, which would shift the expected
  // clock times from machine to machine.
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

// 2026-12-17 08:00:00 UTC
constexpr int64_t noon = 1797494400000;

// Renders one answer at the fixed time noon. The times in the sample records are chosen around it:
// a node in its state since 1797494335000 has been so for 65 seconds and prints "for 1m5s", and a
// probe due at 1797494430000 is "in 30s".
std::string printed(RenderFunc r, std::string_view raw) {
  Printer p(noon, utc);
  auto err = r(raw, p);
  EXPECT_FALSE(err) << messageOf(err);
  return p.Text();
}

// The unit is chosen before rounding, so 999999 stays in kB and prints "1000.0 kB", and above TB
// there is no larger unit. A rate is given in bytes and shown in bits: 125000 * 8 is 1.00 Mbit/s.
// A span is rounded to whole seconds, 1500ms to 2s, and a negative one becomes 0s. In clean the
// two bytes C2 85 are one control character and give one "?", while the two bytes of é stay. Time
// 0 means no time and prints "-".
TEST(Print, Texts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {bytesText(0), "0 B"},
      {bytesText(999), "999 B"},
      {bytesText(1000), "1.0 kB"},
      {bytesText(999999), "1000.0 kB"},
      {bytesText(1536000), "1.5 MB"},
      {bytesText(10000000000000000), "10000.0 TB"},
      {rate(0), "0.00 Mbit/s"},
      {rate(125000), "1.00 Mbit/s"},
      {percent(0.0125), "1.2%"},
      {span(-3s), "0s"},
      {span(1500ms), "2s"},
      {span(65s), "1m5s"},
      {span(7203s), "2h0m3s"},
      {millis(250), "250ms"},
      {millis(1500), "1.5s"},
      {millis(0), "0s"},
      {clean("a\x1b[31m\n\x7f\xc2\x85\xc3\xa9"), "a?[31m???\xc3\xa9"},
      {processName("C:\\Apps\\x.exe", ""), "x.exe"},
      {processName("/usr/bin/curl", ""), "curl"},
      {processName("", ""), "(unknown)"},
      {withProblem("", "p"), "problem: p"},
      {withProblem("t", "p"), "t; problem: p"},
      {Printer(0, utc).at(0), "-"},
      {Printer(0, utc).at(noon), "2026-12-17 08:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One answer that sets off most optional parts of the report: safe mode, a failed device key, an
// inbound bound to another port than configured, and a probing carrier. The unknown key newKey
// must be ignored, so that an answer with additional fields still renders.
TEST(Print, StatusReport) {
  std::string raw = R"({"state":"connected","reason":"","safeLevel":1,"safeReason":"the engine crashed 3 times",
    "config":{"source":"last-known-good","problem":""},"deviceKey":{"ok":false,"problem":"unreadable"},
    "inbound":{"listen":"127.0.0.1:1080","bound":"127.0.0.1:1081","problem":""},
    "capture":{"enabled":true,"active":false,"problem":"no TUN","mtu":0,"connections":0,"associations":0},
    "geo":{"site":{"needed":true,"present":true,"updating":true,"updatedAt":1797490800000,"size":1536000,
      "categories":12,"problemKind":"download","problem":"timeout"},"ip":{}},
    "control":{"problem":""},"online":true,"selection":{"selection":"auto","current":""},"newKey":1,
    "nodes":[{"id":"n1","state":"connected","reason":"","since":1797494335000,"noEgress":true,"private":"unknown",
      "load":523,"mode":"tcp","modeReason":"udp\nblocked","modeSince":0,"nextProbe":1797494430000,"network":"",
      "racing":false,"probing":true,"carriers":[{"transport":"udp","nodePort":443,"state":"open","probe":true,
      "stall":0,"srtt":25,"rate":125000,"loss10s":0.015,"inFlight":1000,"sent":999,"received":2000000,
      "plpmtu":1400,"hops":3,"hopsFailed":1,"pathValidated":true}]}]})";
  // Load is in thousandths, so 523 prints 52.3%, while loss10s is a fraction, so 0.015 prints
  // 1.5%. The empty geo.ip record yields no line at all, and the line break inside modeReason
  // becomes "?" so that the node stays on one line.
  EXPECT_EQ(printed(renderStatus, raw),
            "state        connected\n"
            "safe mode    level 1: the engine crashed 3 times\n"
            "config       last-known-good\n"
            "device key   not ok; problem: unreadable\n"
            "inbound      127.0.0.1:1080, bound 127.0.0.1:1081\n"
            "capture      on, not active; problem: no TUN\n"
            "geosite.dat  1.5 MB, updated 2026-12-17 07:00:00, 12 categories, needed, downloading; problem: "
            "download: timeout\n"
            "online       yes\n"
            "selection    auto, current -\n"
            "node n1  connected for 1m5s  mode tcp (udp?blocked), next probe in 30s  network -  load 52.3%  "
            "probing  no egress\n"
            "  udp :443  open  probe  srtt 25ms  rate 1.00 Mbit/s  loss 1.5%  in flight 1.0 kB  sent 999 B  "
            "received 2.0 MB  plpmtu 1400  hops 3, 1 failed  path validated\n");
  // Fields missing from the answer decode to zero, false or empty and do not fail. Capture without
  // "enabled" therefore prints "off" next to "active", and a missing node list prints "no nodes".
  EXPECT_EQ(printed(renderStatus, R"({"state":"off","selection":{"selection":"n1"},"capture":{"active":true,"mtu":1500}})"),
            // An empty value ends the row and with it the aligned block.
            "state  off\n"
            "config\n"
            "device key  not ok\n"
            "inbound\n"
            "capture    off, active, mtu 1500, 0 connections, 0 associations\n"
            "online     no\n"
            "selection  n1, current -\n"
            "no nodes\n");
}

TEST(Print, FlowsAndTables) {
  std::string raw = R"({"now":0,"open":1,"closed":7,"truncated":true,"flows":[
    {"id":12,"network":"tcp","inbound":"","app":{"path":"/usr/bin/curl","name":""},"host":"2001:db8::1",
     "ip":"2001:db8::1","port":443,"action":"","state":"open","up":1000,"rateUp":125000,"startedAt":1797494395000},
    {"id":3,"network":"udp","inbound":"tun","app":{"path":"","name":"game"},"host":"example.com","ip":"192.0.2.1",
     "port":53,"action":"node","node":"n1","rule":"","state":"failed","error":"line\nbreak",
     "startedAt":1797494000000,"endedAt":1797494001499}]})";
  // When host and ip are the same the address appears once, in brackets if it is IPv6 so that the
  // port stands apart; otherwise the ip follows in parentheses. An open flow is measured up to the
  // printer's clock, 5s here, and an ended one from start to end: 1499 ms prints 1s. An empty rule
  // next to an action prints "default".
  EXPECT_EQ(printed(renderFlows, raw),
            "1 open, 7 ended; 2 shown, the answer cut at its size limit\n"
            "\n"
            "ID  NET  INBOUND  APP   DESTINATION                 ROUTE    RULE     STATE   UP      DOWN  RATE UP      "
            "RATE DOWN    STARTED   FOR  ERROR\n"
            "12  tcp  -        curl  [2001:db8::1]:443           -        -        open    1.0 kB  0 B   1.00 Mbit/s  "
            "0.00 Mbit/s  07:59:55  5s   -\n"
            "3   udp  tun      game  example.com:53 (192.0.2.1)  node n1  default  failed  0 B     0 B   0.00 Mbit/s  "
            "0.00 Mbit/s  07:53:20  1s   line?break\n");
  // With no flows there is only the count line, without the blank line and table heading.
  EXPECT_EQ(printed(renderFlows, R"({"open":0,"closed":0,"flows":[]})"), "0 open, 0 ended\n");
  EXPECT_EQ(printed(renderNodes, "[]"), "no nodes\n");
  // An empty label in the middle of a row prints "-" to hold its column, while the empty
  // transports cell at the end is dropped, so the row has no trailing blanks. The second record
  // has no "enabled" and prints "no".
  EXPECT_EQ(printed(renderNodes, R"([{"id":"n1","label":"","enabled":true,"host":"h","transports":"tcp,udp"},
      {"id":"node-long","label":"x","host":"h2","transports":""}])"),
            "ID         LABEL  ENABLED  HOST  TRANSPORTS\n"
            "n1         -      yes      h     tcp,udp\n"
            "node-long  x      no       h2\n");
  EXPECT_EQ(printed(renderGeoCategories, R"({"present":true,"total":120,"truncated":true,
      "categories":[{"name":"cn","count":5,"skipped":0,"attrs":[{"name":"ads","count":2},{"name":"x","count":1}]}]})"),
            "CATEGORY  COUNT  SKIPPED  ATTRIBUTES\n"
            "cn        5      0        ads 2, x 1\n"
            "1 of 120 categories shown, cut at 768 KiB\n");
  // The "(other)" and "direct" rows appear even when their counts are zero or missing. The PATH
  // cell of "(other)" is empty and last, so it is dropped.
  EXPECT_EQ(printed(renderStats, R"({"since":0,"apps":[],"other":{},"direct":{"up":1000},"nodes":[{"id":"n1"}]})"),
            "counting since -\n"
            "\n"
            "APP      UP   DOWN  RATE UP      RATE DOWN    CONNS  ASSOCS  OPEN  BLOCKED  REFUSED  PATH\n"
            "(other)  0 B  0 B   0.00 Mbit/s  0.00 Mbit/s  0      0       0     0        0\n"
            "\n"
            "ROUTE    UP      DOWN  RATE UP      RATE DOWN    CONNS  ASSOCS  OPEN\n"
            "direct   1.0 kB  0 B   0.00 Mbit/s  0.00 Mbit/s  0      0       0\n"
            "node n1  0 B     0 B   0.00 Mbit/s  0.00 Mbit/s  0      0       0\n");
  // The cached and stale marks share one column, and the rule that chose the route follows it in
  // parentheses.
  EXPECT_EQ(printed(renderJournal, R"({"now":0,"total":9,"truncated":false,"entries":[
      {"id":1,"at":1797494399000,"source":"app","name":"a.example","type":"A","rule":"","server":"s1","route":"node",
       "routeRule":"r2","classified":"","answer":"fake","addrs":["198.18.0.1","198.18.0.2"],"ttl":60,"cached":true,
       "stale":true,"ms":12,"error":""}]})"),
            "9 in the journal\n"
            "\n"
            "TIME      SOURCE  NAME       TYPE  ANSWER  ADDRESSES              TTL  SERVER  DNS RULE  ROUTE      "
            "CLASSIFIED  TOOK  FLAGS         ERROR\n"
            "07:59:59  app     a.example  A     fake    198.18.0.1,198.18.0.2  60s  s1      default   node (r2)  "
            "-           12ms  cached,stale  -\n");
  // The empty answer leaves a one-cell row, which ends the aligned block. That is why "name" and
  // "type" are padded to a width of 4 and the rows after "answer" to the width of "classified".
  EXPECT_EQ(printed(renderCheck, R"({"name":"b","type":"AAAA","route":"direct","addrs":[]})"),
            "name  b\ntype  AAAA\nanswer\naddresses   -\nttl         0s\nserver      -\n"
            "dns rule    default\nroute       direct (default)\nclassified  -\ncached      no\ntook        0s\n"
            "error       -\n");
  Printer p(noon, utc);
  // A value of the wrong type, a text for pid, must come back as an error. Only the start of the
  // message is compared because the rest is the decoder's.
  auto bad = renderInfo(R"({"pid":"x"})", p);
  EXPECT_EQ(messageOf(bad).rfind("decode the engine's answer: ", 0), 0u) << messageOf(bad);
}

// Every text of a record, at any depth, set to hostile; every list given
// one element.
const std::string hostile = "a\x1b[2J\nb\r\x7f\xc2\x9b" "c";
// Walks a record by the type of each member and calls itself for what lies inside. The test
// reaches new fields of a record without being changed, as long as Fields lists them. A type that
// matches no branch is left as it is.
template <class T>
void fillHostile(T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = hostile;
  } else if constexpr (jsonx::detail::isVector<T>::value) {
    // An empty list would hide its element type from the test, so one element is made and then
    // filled in turn.
    v.resize(1);
    fillHostile(v[0]);
  } else if constexpr (jsonx::detail::isOptional<T>::value) {
    // The optional must hold a value before it can be dereferenced. Left empty, its texts would
    // never reach a renderer.
    v.emplace();
    fillHostile(*v);
  } else if constexpr (jsonx::Record<T>) {
    // Fields gives a tuple of descriptors whose Ptr is a pointer to a member. The fold over the
    // tuple fills each of these members of v in place.
    std::apply([&](const auto&... f) { (fillHostile(v.*(f.Ptr)), ...); }, T::Fields());
  } else if constexpr (std::is_arithmetic_v<T>) {
    // One and not zero, and true for a bool, so that parts of a report which print only when a
    // count or flag is set are reached too.
    v = T(1);
  }
}
template <class T>
std::string hostileJSON() {
  T v{};
  fillHostile(v);
  return *api::Encode(v);
}

// Renders an answer whose texts are all hostile through each renderer in the table. A new renderer
// gets this check only once it has a row here with its record type.
TEST(Print, NoControlCharacterFromTheEngineReachesTheTerminal) {
  struct Case {
    const char* name;
    RenderFunc render;
    std::string raw;
  } cases[] = {
      {"status", renderStatus, hostileJSON<methods::Status>()},
      {"stats", renderStats, hostileJSON<stats::Stats>()},
      {"info", renderInfo, hostileJSON<methods::Info>()},
      {"flows", renderFlows, hostileJSON<methods::Flows>()},
      {"nodes", renderNodes, hostileJSON<std::vector<methods::Node>>()},
      {"node", renderNode, hostileJSON<methods::Node>()},
      {"probe", renderProbe, hostileJSON<NodeProbeResult>()},
      {"rules", renderRules, hostileJSON<std::vector<methods::Rule>>()},
      {"rule", renderRule, hostileJSON<methods::Rule>()},
      {"settings", renderSettings, hostileJSON<methods::Settings>()},
      {"selection", renderSelection, hostileJSON<methods::Selection>()},
      {"dump", renderDump, hostileJSON<DumpResult>()},
      {"dns servers", renderDNSServers, hostileJSON<std::vector<DNSServer>>()},
      {"dns server", renderDNSServer, hostileJSON<DNSServer>()},
      {"dns rules", renderDNSRules, hostileJSON<std::vector<DNSRule>>()},
      {"dns rule", renderDNSRule, hostileJSON<DNSRule>()},
      {"journal", renderJournal, hostileJSON<DNSJournal>()},
      {"check", renderCheck, hostileJSON<DNSEntry>()},
      {"geo status", renderGeoStatus, hostileJSON<methods::Status>()},
      {"geo categories", renderGeoCategories, hostileJSON<GeoCategories>()},
  };
  for (const auto& c : cases) {
    std::string text = printed(c.render, c.raw);
    // Shows that the renderer did print hostile text, in its replaced form; one that printed no
    // texts would pass the byte check below without proving anything. Escape, line feed, carriage
    // return, delete and the pair C2 9B each become one "?".
    EXPECT_NE(text.find("a?[2J?b???c"), std::string::npos) << c.name << ": " << text;
    for (size_t i = 0; i < text.size(); i++) {
      auto b = static_cast<unsigned char>(text[i]);
      // The control characters U+0080 to U+009F are C2 followed by 80 to 9F in UTF-8. The pair is
      // tested, not the second byte alone, because that byte also occurs within ordinary
      // characters.
      bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      // A line feed passes because the printer ends its own lines with it.
      ASSERT_TRUE((b >= 0x20 && b != 0x7F && !c1) || b == '\n') << c.name << " at " << i << ": " << text;
    }
  }
}

// ---- hidden input at a terminal

struct ptyPair {
  // The slave end is handed to the code under test as its terminal. The master end is the
  // keyboard, and what the terminal echoes can be read back from it.
  int master = -1, slave = -1;
  // The settings from before the code under test ran, the measure for restored.
  termios original{};
  ptyPair() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::tcgetattr(slave, &original);
  }
  ~ptyPair() {
    ::close(master);
    ::close(slave);
  }
  // Besides equality with the saved local flags it asks for echo and line mode to be on, so that a
  // terminal which started out without them cannot count as restored.
  bool restored() const {
    termios now{};
    ::tcgetattr(slave, &now);
    return now.c_lflag == original.c_lflag && (now.c_lflag & ECHO) && (now.c_lflag & ICANON);
  }
  // Types once the terminal has left line mode, as a person types after
  // the prompt.
  std::thread typeLater(std::string keys) {
    // The thread holds a pointer to this pair but its own copy of the keys. It must be joined
    // before the pair is destroyed.
    return std::thread([this, keys] {
      // Waits at most about a second, 500 times 2 ms, and then types anyway, so a reader that
      // never hides its input leads to a failed check instead of a missing typist. Keys sent
      // earlier would be echoed and edited by the terminal itself. The master reports the settings
      // of the slave.
      for (int i = 0; i < 500; i++) {
        termios t{};
        ::tcgetattr(master, &t);
        if (!(t.c_lflag & ICANON)) break;
        std::this_thread::sleep_for(2ms);
      }
      (void)!::write(master, keys.data(), keys.size());
    });
  }
};

// Covers the erasers, the end keys and the interrupt, which arrives as plain byte 3 because signal
// keys are off during the read. Some literals are split, as in "\x03" "cret", since a hex escape
// would otherwise take the following "c" as one more digit.
TEST(Hidden, TypedInputAtATerminal) {
  struct Case {
    std::string keys, want, err;
  } cases[] = {
      {"abc\r", "abc", ""},
      {"ab\xc3\xa9\x7f\x7f" "c\n", "ac", ""},  // each backspace removes one character, é whole
      {"\x08\x08x\r", "x", ""},                 // nothing to remove
      {"pa\x04", "pa", ""},                      // Ctrl+D ends the input
      {"se\x03" "cret\r", "", "interrupted"},
  };
  for (const auto& c : cases) {
    ptyPair t;
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    Streams io{t.slave, 1, errPipe[1], true};
    // The typist starts first because readSecret blocks this thread until the keys arrive.
    auto typist = t.typeLater(c.keys);
    auto got = readSecret(io, "node link: ");
    typist.join();
    ::close(errPipe[1]);
    char buf[64] = {};
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    ::close(errPipe[0]);
    // The prompt goes to the error stream, followed by a line feed that stands in for the Enter
    // nobody sees, also after an interrupt. A failed read returns -1, which max turns into 0
    // before it becomes a length.
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "node link: \n");
    EXPECT_TRUE(t.restored()) << c.keys;
    if (!c.err.empty()) {
      // The error is asked for only when there is one. An unexpected success compares as "" and
      // fails.
      EXPECT_EQ(messageOf(got ? Error() : got.error()), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Nothing typed came back as echo.
    char echo[64];
    ::fcntl(t.master, F_SETFL, O_NONBLOCK);
    // The master was just made non-blocking, so with no echo waiting the read returns at once with
    // -1 instead of hanging.
    EXPECT_LE(::read(t.master, echo, sizeof echo), 0);
  }
}

// An over-long secret must fail and still give the terminal back; the second half covers an input
// the run does not own.
TEST(Hidden, TooLongAndNotOurs) {
  ptyPair t;
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Streams io{t.slave, 1, quiet, true};
  // One byte past the limit and no Enter, so it is the length that ends the read. The reader has
  // to take all the bytes to notice, which also lets the typist's blocking write finish.
  auto typist = t.typeLater(std::string(maxLine + 1, 'x'));
  auto got = readSecret(io, "");
  typist.join();
  ::close(quiet);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), errTooLong));
  EXPECT_TRUE(t.restored());

  // An input that is not the process's own is read as a line, the terminal
  // left alone.
  ptyPair u;
  // With OwnIn false the terminal stays in line mode, so a line typed before the read begins waits
  // there and no typist thread is needed.
  Streams other{u.slave, 1, 2, false};
  (void)!::write(u.master, "line\n", 5);
  auto line = readSecret(other, "");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "line");
}

TEST(Hidden, SignalRestoresTheTerminal) {
  ptyPair t;
  // The read runs in a child because the signal has to end a whole process. Both processes hold
  // the same terminal, so the parent can watch its settings change.
  pid_t child = ::fork();
  if (child == 0) {
    Streams io{t.slave, 1, 2, true};
    (void)readSecret(io, "");
    ::_exit(0);
  }
  for (int i = 0; i < 500; i++) {
    termios now{};
    ::tcgetattr(t.master, &now);
    if (!(now.c_lflag & ICANON)) break;
    std::this_thread::sleep_for(2ms);
  }
  // Proves that the child had hidden its input. Without this the last check would also pass for a
  // child that never touched the terminal.
  EXPECT_FALSE(t.restored());
  ::kill(child, SIGTERM);
  int st = 0;
  ::waitpid(child, &st, 0);
  // The child must die by the signal itself and not exit with a status, so that its parent sees
  // how it ended.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  // Terminal settings belong to the terminal and outlast the process, so only the child's own
  // clean-up can have put them back.
  EXPECT_TRUE(t.restored());
}

// The limit counts the text without its line end: 65536 letters pass with or without a line feed,
// and one letter more fails. A carriage return before the line feed is dropped, what follows the
// line is not returned, and an input that ends at once gives an empty line without an error.
TEST(Input, LinesAndDocuments) {
  std::string exact(maxLine, 'a');
  struct Case {
    std::string in, want;
    bool tooLong = false;
  } cases[] = {
      {"x\r\nmore", "x"},
      {"", ""},
      {exact + "\n", exact},
      {exact, exact},
      {exact + "a", "", true},
  };
  for (const auto& c : cases) {
    int fd = inputOf(c.in);
    auto got = readLine(fd, maxLine);
    ::close(fd);
    if (c.tooLong) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "the input on stdin is too long");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // A document's limit, fed through a thread since it exceeds a pipe's
  // buffer.
  for (size_t size : {maxDocument, maxDocument + 1}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feed([&] {
      // Spaces suffice, since the outcome here turns on the length alone: 1048576 bytes are
      // accepted, 1048577 are not.
      std::string doc(size, ' ');
      (void)!::write(fds[1], doc.data(), doc.size());
      ::close(fds[1]);
    });
    Streams io{fds[0], 1, 2, false};
    auto got = readDocument(io, "hint");
    // The writer is joined before the read end closes. A write into a pipe without a reader raises
    // SIGPIPE, which by default would end the test process.
    feed.join();
    ::close(fds[0]);
    EXPECT_EQ(bool(got), size == maxDocument) << size;
  }
}

// ---- a run against a scripted engine

// Serves one connection on a socket: reads one request and answers with
// the given frame body (nothing: no answer; "close": hang up).
struct fakeEngine {
  std::string dir, path;
  int listener = -1;
  std::thread th;
  std::string request;
  explicit fakeEngine(std::string answer) {
    // A writable array and not a literal, because mkdtemp puts the chosen name in place of the
    // X's. A directory of its own keeps the sockets of parallel runs apart.
    char tmpl[] = "/tmp/vrxctl-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has to fit the fixed sun_path field. It is 23 characters long here; a deeper
    // directory would need a length check.
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 4);
    // The socket is bound and listening before the thread starts and the constructor returns, so a
    // run may connect at once: the kernel queues the connection until accept takes it.
    th = std::thread([this, answer] {
      int c = ::accept(listener, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client has come.
      if (c < 0) return;
      unsigned char h[4];
      // A stream may deliver the four length bytes in pieces; MSG_WAITALL waits for all of them
      // before they are decoded.
      if (::recv(c, h, 4, MSG_WAITALL) == 4) {
        // The length is big-endian: the bytes 0, 0, 1, 2 announce 258 bytes of request.
        request.resize(size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3]);
        ::recv(c, request.data(), request.size(), MSG_WAITALL);
      }
      // The request has been read by now, so the client sees the connection end while it waits for
      // its answer, not while it sends.
      if (answer == "close") {
        ::close(c);
        return;
      }
      if (!answer.empty()) {
        uint32_t n = uint32_t(answer.size());
        // The same framing on the way back: the 8 bytes of {"id":1} are preceded by 0, 0, 0, 8.
        std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        frame += answer;
        (void)!::write(c, frame.data(), frame.size());
      }
      // Holds the connection open until the client leaves. With an empty answer this is what lets
      // the call's time limit run out; closing here would turn that case into a closed connection.
      char b;
      ::recv(c, &b, 1, 0);  // until the tool hangs up
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which closing the descriptor alone need
  // not do; without it the join could wait forever.
  ~fakeEngine() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    th.join();
    std::filesystem::remove_all(dir);
  }
};

struct outcome {
  int status;
  std::string out, err;
};

// Runs the tool in this process with an empty stdin and both outputs in pipes. The pipes are read
// only after the run has ended, so a run that printed more than a pipe holds would block in its
// write.
outcome runTool(std::vector<std::string> args, std::chrono::milliseconds limit = callTimeout) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // The real dialer, signals and clock are kept. Only the streams, the zone and the time limit are
  // replaced, so these runs go over a real socket.
  App app = DefaultApp();
  app.io = Streams{inputOf(""), out[1], err[1], false};
  app.loc = utc;
  app.callLimit = limit;
  int status = run(app, args);
  ::close(app.io.In);
  ::close(out[1]);
  ::close(err[1]);
  // Reads until end of file, which arrives only because the write ends were closed above.
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    ::close(fd);
    return s;
  };
  return {status, drain(out[0]), drain(err[0])};
}

// The scripted answers carry id 1, the id of a run's first call. With --json the result is printed
// as JSON, and an answer without a result becomes {}. An engine error gives status 1, except
// ELEVATION_REQUIRED, which gives 3 and a second line of advice. Engine texts and typed ids are
// cleaned before printing, so an escape byte shows as "?".
TEST(Run, AnswersErrorsAndStatuses) {
  struct Case {
    std::string answer;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {R"({"id":1,"result":{"state":"off","x":[1]}})", {"--json", "status"}, 0, "{\"state\":\"off\",\"x\":[1]}\n", ""},
      {R"({"id":1})", {"--json", "connect"}, 0, "{}\n", ""},
      {R"({"id":1,"result":{}})", {"connect"}, 0, "connect requested\n", ""},
      {R"({"id":1,"result":{}})", {"nodes", "rm", "n\x1b" "1"}, 0, "node n?1 deleted\n", ""},
      {R"({"id":1,"error":{"code":"ELEVATION_REQUIRED","message":"weakening needs an administrator"}})",
       {"settings", "set", "inbound.allowLan=true"}, 3, "",
       "vrxctl: ELEVATION_REQUIRED: weakening needs an administrator\n"
       "vrxctl: this change needs an administrator: run vrxctl again from an elevated prompt\n"},
      {R"({"id":1,"error":{"code":"NOT_FOUND","message":"no node \u001b[2J"}})", {"nodes", "get", "x"}, 1, "",
       "vrxctl: NOT_FOUND: no node ?[2J\n"},
      {R"({"id":1,"result":{"pid":"x"}})", {"info"}, 1, "", "vrxctl: decode the engine's answer: "},
      {"close", {"status"}, 1, "", "vrxctl: the engine closed the connection: "},
      {"", {"status"}, 1, "", "vrxctl: no answer from the engine to status.get within 500ms\n"},
  };
  for (const auto& c : cases) {
    fakeEngine e(c.answer);
    std::vector<std::string> args{"--pipe", e.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The silent engine gets 500ms in place of the usual 30 seconds. The same figure appears in
    // the expected message, so the two have to change together.
    auto got = runTool(args, c.answer.empty() ? 500ms : callTimeout);
    EXPECT_EQ(got.status, c.status) << c.answer << got.err;
    EXPECT_EQ(got.out, c.out);
    // Only the start is compared, since some messages end in words from the decoder or the system.
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err) << got.err;
  }

  // How a failed connection is worded, by its cause.
  struct Failure {
    Error cause;
    std::string pipe, want;
  } failures[] = {
      {errs::Wrap(api::ErrNotPublished, "read"), "", "vrxctl: no engine is running or installed: read: "},
      {errs::Errorf("%w: process 7 runs /x", api::ErrVerify), "",
       "vrxctl: the control pipe is not served by the installed engine: api: the pipe server"},
      {errs::Errno(ENOENT), "", "vrxctl: no engine is running: "},
      {errs::Errno(ECONNREFUSED), "", "vrxctl: no engine is running: "},
      {errs::Errno(EACCES), "", "vrxctl: cannot connect to the engine: "},
  };
  for (const auto& f : failures) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    App app = DefaultApp();
    app.io = Streams{inputOf(""), out[1], err[1], false};
    Error cause = f.cause;
    // The dialer is replaced to fail with a chosen cause without any socket. The coroutine reads
    // cause from the lambda kept in app.dial, which lives until the run is over.
    app.dial = [cause](Context, api::DialOptions o) -> asio::awaitable<Result<api::ClientPtr>> {
      // Without --pipe the name reaches the dialer empty, which leaves the choice of the pipe to
      // it.
      EXPECT_EQ(o.Pipe, "");
      co_return cause;
    };
    EXPECT_EQ(run(app, {"status"}), exitError);
    ::close(out[1]);
    ::close(err[1]);
    char buf[512] = {};
    ssize_t n = ::read(err[0], buf, sizeof buf - 1);
    ::close(out[0]);
    ::close(err[0]);
    ::close(app.io.In);
    // A missing socket and one that nobody serves both read as "no engine is running", while a
    // refused permission is worded as a failure to connect. All of them end with status 1.
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))).substr(0, f.want.size()), f.want);
  }

  // When the pipe was named on the command line the message repeats that name in place of the
  // general wording.
  auto none = runTool({"--pipe", "/tmp/vrxctl-no-such-socket", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("vrxctl: no engine is serving /tmp/vrxctl-no-such-socket: ", 0), 0u) << none.err;
  // Help wins over the rest of the line: "nodes set" without an id would be a mistake by itself,
  // yet the run prints the usage to standard output and ends with 0.
  auto help = runTool({"--help", "nodes", "set"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usageText);
  // Pins the length of the usage text in bytes, so an edit to that text has to update this number
  // too.
  EXPECT_EQ(help.out.size(), 3146u);
  // A mistake found before connecting gives status 2, and the hint to the usage follows on the
  // error stream.
  auto bad = runTool({"-x", "status"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "vrxctl: unknown option -x\nrun vrxctl --help for usage\n");
}

}  // namespace
}  // namespace vrx::ctl
