// The control API's records of the engine's methods: what each method takes
// and answers, as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/codec.h"
#include "engine/api/secret.h"

namespace vrx::methods {

using api::Member;
using api::omitEmpty;

// The parameters of a method that takes none.
struct noParams {
  // An empty tuple rather than no Fields at all, so this record has the same shape as the others
  // and can go wherever a record is expected.
  static constexpr auto Fields() { return std::tuple{}; }
};

struct IDParams {
  // A plain string, so the record itself can't tell a missing id from an empty one; whoever uses
  // it has to check, as parseRule does for updates.
  std::string ID;
  static constexpr auto Fields() { return std::tuple{Member("id", &IDParams::ID)}; }
};

struct Info {
  std::string Version;
  int64_t Protocol = 0;
  int64_t PID = 0;
  int64_t StartedAt = 0;
  int64_t Uptime = 0;
  std::string DataDir;
  bool Supervised = false;
  int64_t SafeLevel = 0;
  std::string Pipe;

  // Each Member ties a JSON key to a field. Renaming the field leaves the key as it is, while a
  // new field stays out of the JSON until it gets a Member here. No member has omitEmpty, so zero
  // and empty values are sent too.
  static constexpr auto Fields() {
    return std::tuple{Member("version", &Info::Version),     Member("protocol", &Info::Protocol),
                      Member("pid", &Info::PID),             Member("startedAt", &Info::StartedAt),
                      Member("uptime", &Info::Uptime),       Member("dataDir", &Info::DataDir),
                      Member("supervised", &Info::Supervised), Member("safeLevel", &Info::SafeLevel),
                      Member("pipe", &Info::Pipe)};
  }
};

// The choice and its outcome are kept apart: with Selected "auto", Current can name a node while
// Selected still reads "auto".
struct Selection {
  std::string Selected;  // "auto" or a node id
  std::string Current;   // the node serving
  static constexpr auto Fields() {
    // The key for Selected is "selection". Status nests this record under a key of the same name,
    // so a client finds the choice at selection, then selection again.
    return std::tuple{Member("selection", &Selection::Selected), Member("current", &Selection::Current)};
  }
};

// Uses the same "selection" key as Selection, so a choice is written under the name it is read by.
// Current has no place here because it is an outcome, not something to set.
struct SelectionSet {
  std::string Selected;
  static constexpr auto Fields() { return std::tuple{Member("selection", &SelectionSet::Selected)}; }
};

// One entry of NodeStatus::Carriers. A node can have several, each with its own state and
// counters.
struct CarrierStatus {
  std::string Transport;
  // Sixteen bits hold exactly the port range, 0 to 65535; a wider value has to be checked before
  // it is stored here.
  uint16_t NodePort = 0;
  std::string State;
  bool Probe = false;
  int64_t Stall = 0, SRTT = 0;
  uint64_t Rate = 0;
  double Loss10s = 0;
  uint64_t InFlight = 0, Sent = 0, Received = 0;
  int64_t PLPMTU = 0;
  uint64_t Hops = 0, HopsFailed = 0;
  bool PathValidated = false;

  // The alias is local to the function, so other records can reuse the same letter for themselves
  // without a clash.
  static constexpr auto Fields() {
    using C = CarrierStatus;
    return std::tuple{Member("transport", &C::Transport), Member("nodePort", &C::NodePort),
                      Member("state", &C::State),         Member("probe", &C::Probe),
                      Member("stall", &C::Stall),         Member("srtt", &C::SRTT),
                      Member("rate", &C::Rate),           Member("loss10s", &C::Loss10s),
                      Member("inFlight", &C::InFlight),   Member("sent", &C::Sent),
                      Member("received", &C::Received),   Member("plpmtu", &C::PLPMTU),
                      Member("hops", &C::Hops),           Member("hopsFailed", &C::HopsFailed),
                      Member("pathValidated", &C::PathValidated)};
  }
};

struct NodeStatus {
  std::string ID, State, Reason;
  int64_t Since = 0;
  bool NoEgress = false;
  // Starts as "unknown" instead of empty, so a record whose report was never filled in still says
  // something definite to the client.
  std::string Private = "unknown";
  int64_t Load = 0;
  std::string Mode, ModeReason;
  int64_t ModeSince = 0, NextProbe = 0;
  std::string Network;
  bool Racing = false, Probing = false;
  // Has no omitEmpty in the table below, so a node without carriers still sends the key.
  std::vector<CarrierStatus> Carriers;

  static constexpr auto Fields() {
    using N = NodeStatus;
    return std::tuple{Member("id", &N::ID),           Member("state", &N::State),
                      Member("reason", &N::Reason),   Member("since", &N::Since),
                      Member("noEgress", &N::NoEgress), Member("private", &N::Private),
                      Member("load", &N::Load),       Member("mode", &N::Mode),
                      Member("modeReason", &N::ModeReason), Member("modeSince", &N::ModeSince),
                      Member("nextProbe", &N::NextProbe), Member("network", &N::Network),
                      Member("racing", &N::Racing),   Member("probing", &N::Probing),
                      Member("carriers", &N::Carriers)};
  }
};

struct CaptureStatus {
  // Two separate flags, so the record can show capture as enabled yet not active, with Problem
  // there to carry a reason.
  bool Enabled = false, Active = false;
  std::string Problem;
  int64_t MTU = 0;
  // Unsigned 64-bit, the type realEngine::State casts the engine's two counts to.
  uint64_t Connections = 0, Associations = 0;

  static constexpr auto Fields() {
    using C = CaptureStatus;
    return std::tuple{Member("enabled", &C::Enabled), Member("active", &C::Active),
                      Member("problem", &C::Problem), Member("mtu", &C::MTU),
                      Member("connections", &C::Connections), Member("associations", &C::Associations)};
  }
};

struct GeoFileStatus {
  // The flags are independent: Needed with Present false describes a file that is wanted but
  // missing, and Updating can be set in either case.
  bool Needed = false, Present = false, Updating = false;
  int64_t UpdatedAt = 0, Size = 0, Categories = 0;
  std::string ProblemKind, Problem;

  static constexpr auto Fields() {
    using G = GeoFileStatus;
    return std::tuple{Member("needed", &G::Needed),       Member("present", &G::Present),
                      Member("updating", &G::Updating),   Member("updatedAt", &G::UpdatedAt),
                      Member("size", &G::Size),           Member("categories", &G::Categories),
                      Member("problemKind", &G::ProblemKind), Member("problem", &G::Problem)};
  }
};

// Two named fields instead of a list, so a client picks a file by key. The engine reports the
// files by position, and realEngine::State does that mapping.
struct GeoStatus {
  GeoFileStatus Site, IP;
  static constexpr auto Fields() { return std::tuple{Member("site", &GeoStatus::Site), Member("ip", &GeoStatus::IP)}; }
};


// This and the three small records after it nest inside Status. Each has its own Problem, so a
// client sees which part is in trouble from the key, such as config.problem or inbound.problem.
struct configStatus {
  std::string Source, Problem;
  static constexpr auto Fields() {
    return std::tuple{Member("source", &configStatus::Source), Member("problem", &configStatus::Problem)};
  }
};
struct keyStatus {
  // False by default, so a record left unfilled doesn't report a working key.
  bool OK = false;
  std::string Problem;
  static constexpr auto Fields() {
    return std::tuple{Member("ok", &keyStatus::OK), Member("problem", &keyStatus::Problem)};
  }
};
struct inboundStatus {
  std::string Listen, Bound, Problem;
  static constexpr auto Fields() {
    return std::tuple{Member("listen", &inboundStatus::Listen), Member("bound", &inboundStatus::Bound),
                      Member("problem", &inboundStatus::Problem)};
  }
};
// An object although it has one field: clients read control.problem just as they read
// config.problem, and more fields can join without changing the type of the "control" key.
struct controlStatus {
  std::string Problem;
  static constexpr auto Fields() { return std::tuple{Member("problem", &controlStatus::Problem)}; }
};

// The whole status answer, built from the records above. These are held by value, so a Status is a
// self-contained copy that clipped can take, shorten and return without touching the source.
struct Status {
  std::string State, Reason;
  int64_t SafeLevel = 0;
  std::string SafeReason;
  configStatus Config;
  keyStatus DeviceKey;
  inboundStatus Inbound;
  CaptureStatus Capture;
  GeoStatus Geo;
  controlStatus Control;
  bool Online = false;
  // The type needs its namespace because the member has the same name; a bare "Selection
  // Selection" would change what the name means inside the struct and is ill-formed.
  methods::Selection Selection;
  std::vector<NodeStatus> Nodes;

  static constexpr auto Fields() {
    using S = Status;
    return std::tuple{Member("state", &S::State),         Member("reason", &S::Reason),
                      Member("safeLevel", &S::SafeLevel), Member("safeReason", &S::SafeReason),
                      Member("config", &S::Config),       Member("deviceKey", &S::DeviceKey),
                      Member("inbound", &S::Inbound),     Member("capture", &S::Capture),
                      Member("geo", &S::Geo),             Member("control", &S::Control),
                      Member("online", &S::Online),       Member("selection", &S::Selection),
                      Member("nodes", &S::Nodes)};
  }
};

// A status record with every text that is cut for sending cut (the node's
// private-access report is sent as it is).
Status clipped(Status s);

struct DefaultAction {
  std::string Action, Node;
  static constexpr auto Fields() {
    // Node is left out when empty, so an action that names no node sends just the "action" key.
    return std::tuple{Member("action", &DefaultAction::Action), Member("node", &DefaultAction::Node, omitEmpty)};
  }
};

// The settings as the API shows them: the proxy password only as whether
// one is set.
struct Settings {
  std::string InboundListen;
  bool AllowLan = false;
  std::string Username;
  // No field here holds the password itself, so nothing filled from this record can show it. Its
  // key, inbound.passwordSet, differs on purpose from the inbound.password that SettingsUpdate
  // accepts.
  bool PasswordSet = false;
  bool WaitEstablished = false;
  std::string FailMode, FailClosedWait;
  // Qualified because the member shares the type's name, as with Status::Selection.
  methods::DefaultAction DefaultAction;
  std::string CarriersMode;
  int64_t CarriersUDP = 0, CarriersTarget = 0;
  // Kept as text, here as in SettingsUpdate and NodeCarriers; the record neither parses nor checks
  // it.
  std::string CarriersMaxAge;
  uint64_t CarriersByteBudget = 0;
  // The unit is part of both the field name and the key: 64 stands for 64 MiB, not 64 bytes.
  int64_t MemoryBudgetMiB = 0, SoftLimitMiB = 0;
  std::string LogLevel;
  bool CaptureEnabled = false;
  std::string DNSDefault, DNSRouteDirect, DNSRouteNode;
  std::vector<std::string> DNSTunnel;
  std::string GeoSiteURL, GeoIPURL, GeoUpdateInterval;

  static constexpr auto Fields() {
    using S = Settings;
    // The dots are part of flat key names, not nesting: the JSON has one key "inbound.listen", not
    // an "inbound" object. The exception in shape is defaultAction, whose value is an object of
    // its own.
    return std::tuple{Member("inbound.listen", &S::InboundListen),
                      Member("inbound.allowLan", &S::AllowLan),
                      Member("inbound.username", &S::Username),
                      Member("inbound.passwordSet", &S::PasswordSet),
                      Member("inbound.waitEstablished", &S::WaitEstablished),
                      Member("tunnel.failMode", &S::FailMode),
                      Member("tunnel.failClosedWait", &S::FailClosedWait),
                      Member("defaultAction", &S::DefaultAction),
                      Member("carriers.mode", &S::CarriersMode),
                      Member("carriers.udp", &S::CarriersUDP),
                      Member("carriers.target", &S::CarriersTarget),
                      Member("carriers.maxAge", &S::CarriersMaxAge),
                      Member("carriers.byteBudget", &S::CarriersByteBudget),
                      Member("memory.budgetMiB", &S::MemoryBudgetMiB),
                      Member("memory.softLimitMiB", &S::SoftLimitMiB),
                      Member("log.level", &S::LogLevel),
                      Member("capture.enabled", &S::CaptureEnabled),
                      Member("dns.default", &S::DNSDefault),
                      Member("dns.routeDirect", &S::DNSRouteDirect),
                      Member("dns.routeNode", &S::DNSRouteNode),
                      Member("dns.tunnel", &S::DNSTunnel),
                      Member("geo.siteUrl", &S::GeoSiteURL),
                      Member("geo.ipUrl", &S::GeoIPURL),
                      Member("geo.updateInterval", &S::GeoUpdateInterval)};
  }
};

// The parameters of settings.update: every key optional, an absent or null
// one left as it is. Every printed form (logs included) shows a given
// password as "[redacted]"; only the JSON the client sent carries it.
struct SettingsUpdate {
  // The optionals separate "not given" from "given as empty or zero". An unset Username leaves the
  // name alone, while one holding "" asks for an empty name; likewise AllowLan holding false is a
  // change, not an absence.
  std::optional<std::string> InboundListen;
  std::optional<bool> AllowLan;
  std::optional<std::string> Username;
  // A Secret rather than a string, since this record gets logged. Anything that writes its JSON to
  // a log has to go through LogForm first, because the plain JSON carries the real text.
  std::optional<api::Secret> Password;
  std::optional<bool> WaitEstablished;
  std::optional<std::string> FailMode, FailClosedWait;
  // Optional as a whole, but its two strings are not: an update that gives an action without a
  // node arrives with Node empty, which looks the same as a node given as "".
  std::optional<methods::DefaultAction> DefaultAction;
  std::optional<std::string> CarriersMode;
  std::optional<int64_t> CarriersUDP, CarriersTarget;
  std::optional<std::string> CarriersMaxAge;
  std::optional<uint64_t> CarriersByteBudget;
  std::optional<int64_t> MemoryBudgetMiB, SoftLimitMiB;
  std::optional<std::string> LogLevel;
  std::optional<bool> CaptureEnabled;
  std::optional<std::string> DNSDefault, DNSRouteDirect, DNSRouteNode;
  // An unset optional means no list was sent; a set one holding an empty vector means an empty
  // list was sent. Testing the vector's size alone would merge the two.
  std::optional<std::vector<std::string>> DNSTunnel;
  std::optional<std::string> GeoSiteURL, GeoIPURL, GeoUpdateInterval;

  static constexpr auto Fields() {
    using S = SettingsUpdate;
    // The keys match those of Settings, so a value can be sent back under the name it was shown
    // by; the password is the one exception. Keep the two tables in step when adding a setting.
    // With omitEmpty on every member, writing the record out again, as for a log, names just the
    // settings the client gave.
    return std::tuple{Member("inbound.listen", &S::InboundListen, omitEmpty),
                      Member("inbound.allowLan", &S::AllowLan, omitEmpty),
                      Member("inbound.username", &S::Username, omitEmpty),
                      Member("inbound.password", &S::Password, omitEmpty),
                      Member("inbound.waitEstablished", &S::WaitEstablished, omitEmpty),
                      Member("tunnel.failMode", &S::FailMode, omitEmpty),
                      Member("tunnel.failClosedWait", &S::FailClosedWait, omitEmpty),
                      Member("defaultAction", &S::DefaultAction, omitEmpty),
                      Member("carriers.mode", &S::CarriersMode, omitEmpty),
                      Member("carriers.udp", &S::CarriersUDP, omitEmpty),
                      Member("carriers.target", &S::CarriersTarget, omitEmpty),
                      Member("carriers.maxAge", &S::CarriersMaxAge, omitEmpty),
                      Member("carriers.byteBudget", &S::CarriersByteBudget, omitEmpty),
                      Member("memory.budgetMiB", &S::MemoryBudgetMiB, omitEmpty),
                      Member("memory.softLimitMiB", &S::SoftLimitMiB, omitEmpty),
                      Member("log.level", &S::LogLevel, omitEmpty),
                      Member("capture.enabled", &S::CaptureEnabled, omitEmpty),
                      Member("dns.default", &S::DNSDefault, omitEmpty),
                      Member("dns.routeDirect", &S::DNSRouteDirect, omitEmpty),
                      Member("dns.routeNode", &S::DNSRouteNode, omitEmpty),
                      Member("dns.tunnel", &S::DNSTunnel, omitEmpty),
                      Member("geo.siteUrl", &S::GeoSiteURL, omitEmpty),
                      Member("geo.ipUrl", &S::GeoIPURL, omitEmpty),
                      Member("geo.updateInterval", &S::GeoUpdateInterval, omitEmpty)};
  }

  // The log form: a copy whose given password reads "[redacted]" in JSON
  // too.
  SettingsUpdate LogForm() const;
  // The log form's JSON.
  std::string String() const;
  // A compile-time mark shared by the four records that hold a Secret. A new record with a Secret
  // needs the same set, LogForm, String and this flag, to print the way they do.
  static constexpr bool StringForEveryVerb = true;
};

}  // namespace vrx::methods

namespace vrx::methods {

// A node's own carrier settings; each key present only when set.
struct NodeCarriers {
  // The same five settings as the carriers.* keys of Settings, but with short keys, since this
  // record sits inside a "carriers" object of its own.
  std::optional<std::string> Mode;
  // Optional so that an explicit 0 stays different from a setting the node doesn't have: the first
  // sends "udp": 0, the second sends no key.
  std::optional<int64_t> UDP, Target;
  std::optional<std::string> MaxAge;
  std::optional<uint64_t> ByteBudget;

  static constexpr auto Fields() {
    using C = NodeCarriers;
    return std::tuple{Member("mode", &C::Mode, omitEmpty), Member("udp", &C::UDP, omitEmpty),
                      Member("target", &C::Target, omitEmpty), Member("maxAge", &C::MaxAge, omitEmpty),
                      Member("byteBudget", &C::ByteBudget, omitEmpty)};
  }
};

// A configured node as the API shows it: never its access secret.
struct Node {
  // There is no field for the link, which NodeCreate and NodeUpdate take as a Secret, so a node
  // can't be created again from this record alone.
  std::string ID, Label, Host, Transports, SNI, Pin, NodeKey;
  bool Enabled = false;
  // Not optional, unlike NodeUpdate::Carriers: the object is there for every node, and is empty
  // when the node sets nothing of its own.
  NodeCarriers Carriers;

  static constexpr auto Fields() {
    using N = Node;
    return std::tuple{Member("id", &N::ID),           Member("label", &N::Label),
                      Member("host", &N::Host),       Member("transports", &N::Transports),
                      Member("sni", &N::SNI),         Member("pin", &N::Pin),
                      Member("nodeKey", &N::NodeKey), Member("enabled", &N::Enabled),
                      Member("carriers", &N::Carriers)};
  }
};

// The parameters of nodes.create. Every printed form shows the link as
// "[redacted]".
struct NodeCreate {
  // The one member without omitEmpty in the table below; the other three may be left out.
  api::Secret Link;
  // An empty string stands for an id that wasn't given, so no optional is needed. Label is
  // optional because an empty label differs from none.
  std::string ID;
  std::optional<std::string> Label;
  std::optional<bool> Enabled;

  static constexpr auto Fields() {
    using N = NodeCreate;
    return std::tuple{Member("link", &N::Link), Member("id", &N::ID, omitEmpty),
                      Member("label", &N::Label, omitEmpty), Member("enabled", &N::Enabled, omitEmpty)};
  }
  // Works on a copy and is const, so the record being handled keeps its real link after it has
  // been logged.
  NodeCreate LogForm() const;
  std::string String() const;
  static constexpr bool StringForEveryVerb = true;
};

// The parameters of nodes.update; a given link prints as "[redacted]".
struct NodeUpdate {
  // Says which node to change, and is therefore the one member that is not optional.
  std::string ID;
  std::optional<std::string> Label;
  std::optional<api::Secret> Link;
  std::optional<bool> Enabled;
  // Optional on two levels. Unset, the update says nothing about carriers; set with just Mode
  // inside, it names a mode and leaves the other four unset. Code that applies it has to look at
  // both levels.
  std::optional<NodeCarriers> Carriers;

  static constexpr auto Fields() {
    using N = NodeUpdate;
    // The id has no omitEmpty, so a logged update shows it even when it is empty.
    return std::tuple{Member("id", &N::ID), Member("label", &N::Label, omitEmpty),
                      Member("link", &N::Link, omitEmpty), Member("enabled", &N::Enabled, omitEmpty),
                      Member("carriers", &N::Carriers, omitEmpty)};
  }
  NodeUpdate LogForm() const;
  std::string String() const;
  static constexpr bool StringForEveryVerb = true;
};

// The parameters of nodes.probe; the link prints as "[redacted]".
struct NodeProbe {
  // A link and not a node id, so a node can be probed without being configured. The text has to be
  // parsed into the link::Link that Engine::ProbeNode takes.
  api::Secret Link;

  static constexpr auto Fields() { return std::tuple{Member("link", &NodeProbe::Link)}; }
  NodeProbe LogForm() const;
  std::string String() const;
  static constexpr bool StringForEveryVerb = true;
};

struct ProbePort {
  std::string Transport;
  int64_t Port = 0;
  std::string Addr;
  bool OK = false;
  // Sent for a successful port too, since neither has omitEmpty; a client should decide by "ok",
  // not by whether "code" is there.
  std::string Code, Message;
  int64_t RTT = 0;  // ms

  static constexpr auto Fields() {
    using P = ProbePort;
    return std::tuple{Member("transport", &P::Transport), Member("port", &P::Port), Member("addr", &P::Addr),
                      Member("ok", &P::OK),               Member("code", &P::Code), Member("message", &P::Message),
                      Member("rtt", &P::RTT)};
  }
};

struct NodeProbeResult {
  std::string Host, NodeKey;
  // Every port has its own OK, so one that fails doesn't hide the others. The record has no
  // overall verdict; a client works it out from the list.
  std::vector<ProbePort> Ports;

  static constexpr auto Fields() {
    using R = NodeProbeResult;
    return std::tuple{Member("host", &R::Host), Member("nodeKey", &R::NodeKey), Member("ports", &R::Ports)};
  }
};

}  // namespace vrx::methods

namespace vrx::methods {

struct FlowsQuery {
  std::string App;
  // Optional, so a limit of 0 differs from no limit given. Engine::Flows takes an int, so the
  // value has to be brought into range before the call: 5000000000 fits here but not in 32 bits.
  std::optional<int64_t> Limit;
  static constexpr auto Fields() {
    return std::tuple{Member("app", &FlowsQuery::App, omitEmpty), Member("limit", &FlowsQuery::Limit, omitEmpty)};
  }
};

struct FlowApp {
  std::string Path, Name;
  static constexpr auto Fields() { return std::tuple{Member("path", &FlowApp::Path), Member("name", &FlowApp::Name)}; }
};

// One flow of the Flows answer. Its table has no omitEmpty, so clients get all keys for every flow
// and have to read empty text or 0 as "nothing to show".
struct Flow {
  uint64_t ID = 0;
  std::string Network, Inbound;
  FlowApp App;
  std::string Host, IP;
  uint16_t Port = 0;
  std::string Action, Node, Rule, State, Error;
  uint64_t Up = 0, Down = 0, RateUp = 0, RateDown = 0;
  // Plain numbers, so there is no separate form for an end that hasn't come: EndedAt then has just
  // its default 0, and the key is still sent.
  int64_t StartedAt = 0, EndedAt = 0;

  static constexpr auto Fields() {
    using F = Flow;
    return std::tuple{Member("id", &F::ID),         Member("network", &F::Network), Member("inbound", &F::Inbound),
                      Member("app", &F::App),       Member("host", &F::Host),       Member("ip", &F::IP),
                      Member("port", &F::Port),     Member("action", &F::Action),   Member("node", &F::Node),
                      Member("rule", &F::Rule),     Member("state", &F::State),     Member("error", &F::Error),
                      Member("up", &F::Up),         Member("down", &F::Down),       Member("rateUp", &F::RateUp),
                      Member("rateDown", &F::RateDown), Member("startedAt", &F::StartedAt),
                      Member("endedAt", &F::EndedAt)};
  }
};

struct Flows {
  // Sent along with the flows so that ages can be counted from the same answer: in one common
  // unit, Now 160 and StartedAt 100 make 60, whatever the client's own clock says.
  int64_t Now = 0;
  std::vector<Flow> List;
  // Fields of their own because the list may be cut: when Truncated is set, counting List would
  // not give these numbers.
  int64_t Open = 0, Closed = 0;
  bool Truncated = false;
  static constexpr auto Fields() {
    // List goes out under the key "flows", not under its C++ name.
    return std::tuple{Member("now", &Flows::Now), Member("flows", &Flows::List), Member("open", &Flows::Open),
                      Member("closed", &Flows::Closed), Member("truncated", &Flows::Truncated)};
  }
};

}  // namespace vrx::methods

namespace vrx::methods {

// A routing rule, carried one to one between the API and the
// configuration.
struct Rule {
  // publicRule fills this struct by position, so the order of the fields is part of the contract.
  // Swapping Apps and Domains would still compile, both being string lists, and would silently
  // exchange their contents.
  std::string ID;
  // The sort key of listRules. It needn't be unique, and it is not the rule's position in the
  // configuration.
  int64_t Order = 0;
  std::vector<std::string> Apps, Domains, IPs, Ports;
  std::string Network, Action, Node;

  static constexpr auto Fields() {
    using R = Rule;
    // Id, order and action are sent for every rule; the rest is left out when empty. A rule with
    // nothing but domains to match has the keys id, order, domains and action, so clients must
    // read a missing list as empty.
    return std::tuple{Member("id", &R::ID),
                      Member("order", &R::Order),
                      Member("apps", &R::Apps, omitEmpty),
                      Member("domains", &R::Domains, omitEmpty),
                      Member("ips", &R::IPs, omitEmpty),
                      Member("ports", &R::Ports, omitEmpty),
                      Member("network", &R::Network, omitEmpty),
                      Member("action", &R::Action),
                      Member("node", &R::Node, omitEmpty)};
  }
};

}  // namespace vrx::methods

namespace vrx::methods {

struct GeoUpdateParams {
  // One text at most, while Engine::GeoUpdate takes a list of kinds, so the caller has to
  // translate. Empty means that no kind was named.
  std::string Kind;
  static constexpr auto Fields() { return std::tuple{Member("kind", &GeoUpdateParams::Kind, omitEmpty)}; }
};

struct GeoCategoriesQuery {
  std::string Kind, Query;
  std::optional<int64_t> Limit;
  static constexpr auto Fields() {
    using Q = GeoCategoriesQuery;
    // Kind has no omitEmpty here, unlike in GeoUpdateParams, because a category query is about one
    // file.
    return std::tuple{Member("kind", &Q::Kind), Member("query", &Q::Query, omitEmpty),
                      Member("limit", &Q::Limit, omitEmpty)};
  }
};

struct GeoAttr {
  std::string Name;
  uint64_t Count = 0;
  static constexpr auto Fields() { return std::tuple{Member("name", &GeoAttr::Name), Member("count", &GeoAttr::Count)}; }
};

struct GeoCategory {
  std::string Name;
  // Skipped is counted apart from Count and is sent even when 0, so a client can tell that nothing
  // was skipped.
  uint64_t Count = 0, Skipped = 0;
  std::vector<GeoAttr> Attrs;
  static constexpr auto Fields() {
    using C = GeoCategory;
    // Attrs is left out when empty; a missing "attrs" key means the category has none.
    return std::tuple{Member("name", &C::Name), Member("count", &C::Count), Member("skipped", &C::Skipped),
                      Member("attrs", &C::Attrs, omitEmpty)};
  }
};

struct GeoCategories {
  // Tells an absent file from a query that matched nothing; the category list can be empty in both
  // cases.
  bool Present = false;
  std::vector<GeoCategory> Categories;
  // Kept apart from the list's length, which can be smaller when Truncated is set.
  int64_t Total = 0;
  bool Truncated = false;
  static constexpr auto Fields() {
    using G = GeoCategories;
    return std::tuple{Member("present", &G::Present), Member("categories", &G::Categories),
                      Member("total", &G::Total), Member("truncated", &G::Truncated)};
  }
};

// The answer of diag.dump: the dump's folder.
struct DumpResult {
  // Just the location is answered; the dump's contents are not part of the JSON.
  std::string Path;
  static constexpr auto Fields() { return std::tuple{Member("path", &DumpResult::Path)}; }
};

}  // namespace vrx::methods
