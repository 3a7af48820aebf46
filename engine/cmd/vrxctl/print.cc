// The answers as text: key/value tables for one record, column tables for
// lists, one-line summaries. Every text from the engine passes through
// clean or row, so no control character from it reaches the terminal.
#include <cinttypes>
#include <cmath>

#include "engine/cmd/vrxctl/print.h"
#include "engine/cmd/vrxctl/records.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/stats/public.h"

namespace vrx::ctl {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, so é counts once though it takes two
// bytes. Text pads columns by this count.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string num(int64_t n) { return std::to_string(n); }
std::string unum(uint64_t n) { return std::to_string(n); }
std::string yesNo(bool b) { return b ? "yes" : "no"; }
std::string trueFalse(bool b) { return b ? "true" : "false"; }
std::string millisSpan(int64_t ms) { return span(std::chrono::milliseconds(ms)); }
std::string ttlText(int64_t ttl) { return num(ttl) + "s"; }
std::string dnsRuleText(const std::string& rule) { return rule.empty() ? "default" : rule; }
// A route without a rule came from the default: "direct" gives "direct (default)", and with rule
// r1 "direct (r1)". Without a route the rule is ignored.
std::string routeText(const std::string& route, const std::string& rule) {
  if (route.empty()) return "-";
  return route + (rule.empty() ? " (default)" : " (" + rule + ")");
}
std::string flagsText(bool cached, bool stale) {
  std::vector<std::string> f;
  if (cached) f.push_back("cached");
  if (stale) f.push_back("stale");
  return f.empty() ? "-" : join(f, ",");
}
// The since text must bring its own leading blank, as Printer::since does: "down", "timeout" and "
// for 5s" give "down (timeout) for 5s".
std::string phase(const std::string& state, const std::string& reason, const std::string& since) {
  return state + (reason.empty() ? "" : " (" + reason + ")") + since;
}

// The first step of every renderer that reads an answer. They return its error before adding a
// row, so a bad answer leaves no half-printed table.
template <class T>
Result<T> decodeAnswer(std::string_view raw) {
  T v{};
  // Keys a newer engine adds are skipped.
  auto r = jsonx::DecodeLenient(raw, v, 10000);
  if (!r) return errs::Errorf("decode the engine's answer: %w", r.error());
  return v;
}

// Adds a two-cell row. An empty value is trimmed by row, which leaves the key alone on its line.
void kv(Printer& p, std::string key, std::string value) { p.row({std::move(key), std::move(value)}); }

// Lists just the fields that are set, so a zero that was set still shows, as in "udp=0", while a
// node without own values gives "-".
std::string carriersText(const methods::NodeCarriers& c) {
  std::vector<std::string> parts;
  if (c.Mode) parts.push_back("mode=" + *c.Mode);
  if (c.UDP) parts.push_back("udp=" + num(*c.UDP));
  if (c.Target) parts.push_back("target=" + num(*c.Target));
  if (c.MaxAge) parts.push_back("maxAge=" + *c.MaxAge);
  if (c.ByteBudget) parts.push_back("byteBudget=" + unum(*c.ByteBudget));
  return parts.empty() ? "-" : join(parts, ",");
}

std::string geoFileText(const methods::GeoFileStatus& g, const Printer& p) {
  std::vector<std::string> parts;
  if (g.Present) {
    // A negative size is raised to zero first; cast as it is, it would become a huge unsigned
    // number.
    parts.push_back(bytesText(uint64_t(std::max<int64_t>(g.Size, 0))));
    parts.push_back("updated " + p.at(g.UpdatedAt));
    if (g.Categories > 0) parts.push_back(num(g.Categories) + " categories");
  } else {
    parts.push_back("absent");
  }
  if (g.Needed) parts.push_back("needed");
  if (g.Updating) parts.push_back("downloading");
  // The kind is put in front only when both texts are there. A kind without a problem adds
  // nothing.
  std::string problem = g.Problem.empty() || g.ProblemKind.empty() ? g.Problem : g.ProblemKind + ": " + g.Problem;
  return withProblem(join(parts, ", "), problem);
}

// Builds one line of parts set apart by two blanks. Flags and optional values appear only when
// they say something, so the number of parts varies and the line is not a table row.
std::string nodeLine(const methods::NodeStatus& n, const Printer& p) {
  std::vector<std::string> parts{"node " + n.ID, phase(n.State, n.Reason, p.since(n.Since))};
  std::string mode = "mode " + phase(n.Mode, n.ModeReason, p.since(n.ModeSince));
  // NextProbe is a point in time in milliseconds, zero for none. A time already past shows as zero
  // seconds, because span doesn't go below zero.
  if (n.NextProbe != 0) mode += ", next probe in " + span(std::chrono::milliseconds(n.NextProbe - p.Now()));
  parts.push_back(mode);
  parts.push_back("network " + orNone(n.Network));
  // Load counts tenths of a percent: 875 prints as 87.5%.
  if (n.Load > 0) parts.push_back(fmt::format("load {:.1f}%", double(n.Load) / 10));
  if (!n.Private.empty() && n.Private != "unknown") parts.push_back("private " + n.Private);
  if (n.Racing) parts.push_back("racing");
  if (n.Probing) parts.push_back("probing");
  if (n.NoEgress) parts.push_back("no egress");
  // The finished line is cleaned here because Printer::line, unlike row, stores its text
  // unchanged.
  return clean(join(parts, "  "));
}

std::string carrierLine(const methods::CarrierStatus& c) {
  std::vector<std::string> parts{c.Transport + " :" + unum(c.NodePort), c.State};
  if (c.Probe) parts.push_back("probe");
  if (c.Stall != 0) parts.push_back("stall " + millis(c.Stall));
  parts.push_back("srtt " + millis(c.SRTT));
  parts.push_back("rate " + rate(c.Rate));
  parts.push_back("loss " + percent(c.Loss10s));
  parts.push_back("in flight " + bytesText(c.InFlight));
  parts.push_back("sent " + bytesText(c.Sent));
  parts.push_back("received " + bytesText(c.Received));
  // One non-zero value or a validated path brings in the whole group, so a zero printed here
  // stands beside a value that matters. Other carriers skip it.
  if (c.PLPMTU != 0 || c.Hops != 0 || c.HopsFailed != 0 || c.PathValidated) {
    parts.push_back("plpmtu " + num(c.PLPMTU));
    parts.push_back("hops " + unum(c.Hops) + ", " + unum(c.HopsFailed) + " failed");
    if (c.PathValidated) parts.push_back("path validated");
  }
  // The two leading blanks set the carrier under its node's line.
  return clean("  " + join(parts, "  "));
}

// Joins host and port. A colon in the host marks an IPv6 address, which gets brackets so that the
// port can be told apart. The IP follows in parentheses only when it differs from the host.
std::string destination(const methods::Flow& f) {
  if (f.Host.empty()) return "-";
  std::string d = f.Host.find(':') != std::string::npos ? "[" + f.Host + "]:" : f.Host + ":";
  d += unum(f.Port);
  if (!f.IP.empty() && f.IP != f.Host) d += " (" + f.IP + ")";
  return d;
}

// The node is named only when the action is "node" and an ID came with it; otherwise the action
// stands alone.
std::string flowRoute(const methods::Flow& f) {
  if (f.Action.empty()) return "-";
  if (f.Action == "node" && !f.Node.empty()) return "node " + f.Node;
  return f.Action;
}

// An action without a rule means the default applied. With neither, nothing has been decided and
// the cell is "-".
std::string flowRule(const methods::Flow& f) {
  if (!f.Rule.empty()) return f.Rule;
  return f.Action.empty() ? "-" : "default";
}

// Starts a list with its totals. For a cut answer with 50 entries, "80 open, 20 ended" gains "; 50
// shown, the answer cut at its size limit". The head isn't cleaned, so it must hold no text from
// the engine.
void cutLine(Printer& p, std::string head, bool truncated, size_t shown) {
  if (truncated) head += "; " + unum(shown) + " shown, the answer cut at its size limit";
  p.line(head);
}

// The order of the cells must match the headers in renderStats: eight for the route table, and
// three more, eleven in all, for the app table.
std::vector<std::string> trafficCells(std::string name, const stats::AppStats& a, bool withAppColumns) {
  std::vector<std::string> cells{std::move(name), bytesText(a.Up), bytesText(a.Down), rate(a.RateUp),
                                 rate(a.RateDown), unum(a.Connections), unum(a.Associations), unum(a.Open)};
  if (withAppColumns) {
    cells.push_back(unum(a.Blocked));
    cells.push_back(unum(a.Refused));
    cells.push_back(a.Path);
  }
  return cells;
}

}  // namespace

// ---- the printer

void Printer::line(std::string_view text) { rows_.push_back({{std::string(text)}, false}); }

// Trims empty cells at the end, but an empty cell in the middle stays and keeps later ones in
// their columns. Cleaning happens here, so callers pass raw text.
void Printer::row(std::vector<std::string> cells) {
  while (cells.size() > 1 && cells.back().empty()) cells.pop_back();
  // At least one cell must remain: Text takes the cell count minus one, which would wrap around at
  // zero.
  if (cells.empty()) cells.emplace_back();
  for (auto& c : cells) c = clean(c);
  rows_.push_back({std::move(cells), true});
}

// Only the topic needs cleaning; the rest is fixed text and a formatted time.
void Printer::header(std::string_view topic) { line("== " + clean(topic) + " " + at(now_) + " =="); }

std::string Printer::Text() const {
  // A column is as wide as its widest cell among the consecutive rows that
  // have it (a row's last cell is in no column), plus two blanks.
  std::string out;
  // Zero means not measured yet. A measured width is at least 2, so the two can't be confused.
  std::vector<std::vector<size_t>> widths(rows_.size());
  for (size_t r = 0; r < rows_.size(); r++) {
    // A plain line has no columns, so it ends the block above it, and tables on either side of it
    // get their own widths.
    size_t cols = rows_[r].aligned ? rows_[r].cells.size() - 1 : 0;
    widths[r].assign(cols, 0);
  }
  for (size_t r = 0; r < rows_.size(); r++) {
    for (size_t c = 0; c < widths[r].size(); c++) {
      if (widths[r][c] != 0) continue;  // set by the block above
      // Measures the block downwards from this row and stores the width in each of its rows. First
      // cells "a" and "long" give a width of 6, so "a" is followed by five blanks and "long" by
      // two. A row too short to have this column ends the block.
      size_t end = r, w = 0;
      while (end < rows_.size() && widths[end].size() > c) w = std::max(w, runes(rows_[end++].cells[c]));
      for (size_t k = r; k < end; k++) widths[k][c] = w + 2;
    }
  }
  for (size_t r = 0; r < rows_.size(); r++) {
    const auto& cells = rows_[r].cells;
    for (size_t c = 0; c < cells.size(); c++) {
      out += cells[c];
      // The subtraction can't wrap, since the width is the block's widest cell plus two. The last
      // cell gets no padding, so lines carry no added blanks at the end.
      if (c < widths[r].size()) out.append(widths[r][c] - runes(cells[c]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string Printer::at(int64_t ms) const {
  // Zero stands for a time that is not set, not for the start of 1970.
  if (ms == 0) return "-";
  // Rounds down for times before 1970 as well: -1 ms becomes second -1, where plain division would
  // give 0.
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm t = loc_(secs);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// The time of day alone, for list columns. Unlike at, it has no special case for zero.
std::string Printer::clock(int64_t ms) const {
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm t = loc_(secs);
  return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

// A time later than the printer's now gives zero seconds, because span raises negative values to
// zero.
std::string Printer::ago(int64_t ms) const { return span(std::chrono::milliseconds(now_ - ms)); }
// Comes with its leading blank, so callers append it directly; a time that is not set adds
// nothing.
std::string Printer::since(int64_t ms) const { return ms == 0 ? "" : " for " + ago(ms); }

// ---- the shared texts

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Steps by whole characters, not bytes: the values 80 to 9F also occur as continuation bytes
  // inside ordinary letters, which must survive.
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    int32_t r = gofmt::DecodeRune(s.substr(i), n);
    // Covers 00 to 1F, delete, and 80 to 9F. Newline, tab and escape are among them, so a text can
    // neither break its row nor steer the terminal.
    if ((r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F)) out += '?';
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string span(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Clocks that disagree can put a start after the present; such a span shows as zero.
  if (d < nanoseconds(0)) d = nanoseconds(0);
  // Rounds to the nearest second, halves up: 1499 ms gives 1 s and 1500 ms gives 2 s.
  auto secs = (d + milliseconds(500)) / seconds(1);
  return gofmt::Duration(seconds(secs));
}

// Keeps the milliseconds that span would round away, for short times such as round trips.
std::string millis(int64_t ms) { return gofmt::Duration(std::chrono::milliseconds(ms)); }

std::string bytesText(uint64_t n) {
  if (n < 1000) return unum(n) + " B";
  static const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = double(n);
  size_t u = 0;
  // Divides by 1000 until the value fits its unit: 1,500,000 becomes 1500, then 1.5, with u at 1
  // for "1.5 MB". The largest unit takes whatever is left, so 5000 TB stays in TB.
  for (;; u++) {
    v /= 1000;
    if (v < 1000 || u == 3) break;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Turns bytes into bits and uses decimal megabits: 125,000 bytes per second print as 1.00 Mbit/s.
std::string rate(uint64_t bytesPerSecond) { return fmt::format("{:.2f} Mbit/s", double(bytesPerSecond) * 8 / 1e6); }
// Takes a fraction, not a percentage: 0.025 prints as 2.5%.
std::string percent(double fraction) { return fmt::format("{:.1f}%", fraction * 100); }
std::string orNone(std::string_view s) { return s.empty() ? "-" : std::string(s); }
std::string joined(const std::vector<std::string>& list) { return list.empty() ? "-" : join(list, ","); }

// Appends the problem after a semicolon, or lets it stand alone when there is no text, so no line
// starts with a separator.
std::string withProblem(std::string text, std::string_view problem) {
  if (problem.empty()) return text;
  if (text.empty()) return "problem: " + std::string(problem);
  return text + "; problem: " + std::string(problem);
}

// Prefers the given name, then the last part of the path. Both kinds of slash count on any system.
// A path that is empty or ends in a slash gives "(unknown)".
std::string processName(std::string_view path, std::string_view name) {
  if (!name.empty()) return std::string(name);
  auto cut = path.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return last.empty() ? "(unknown)" : std::string(last);
}

// For commands whose answer needs no reading: the raw text is ignored. The function keeps its own
// copy, cleaned once here because line doesn't clean.
RenderFunc fixedLine(std::string text) {
  return [text = clean(text)](std::string_view, Printer& p) -> Error {
    p.line(text);
    return {};
  };
}

// ---- the renderers

Error renderStatus(std::string_view raw, Printer& p) {
  auto s = decodeAnswer<methods::Status>(raw);
  if (!s) return s.error();
  kv(p, "state", s->State);
  if (!s->Reason.empty()) kv(p, "reason", s->Reason);
  if (s->SafeLevel > 0) kv(p, "safe mode", "level " + num(s->SafeLevel) + ": " + s->SafeReason);
  kv(p, "config", withProblem(s->Config.Source, s->Config.Problem));
  kv(p, "device key", s->DeviceKey.OK ? "ok" : withProblem("not ok", s->DeviceKey.Problem));
  std::string inbound = s->Inbound.Listen;
  // The bound address is worth showing only when it differs from the configured one.
  if (!s->Inbound.Bound.empty() && s->Inbound.Bound != s->Inbound.Listen) inbound += ", bound " + s->Inbound.Bound;
  kv(p, "inbound", withProblem(inbound, s->Inbound.Problem));
  const auto& c = s->Capture;
  std::vector<std::string> capture{c.Enabled ? "on" : "off"};
  // Enabled is the setting and Active the present state. The numbers appear only while capture is
  // active; enabled but not running reads "on, not active".
  if (c.Active) {
    capture.insert(capture.end(), {"active", "mtu " + num(c.MTU), unum(c.Connections) + " connections",
                                   unum(c.Associations) + " associations"});
  } else if (c.Enabled) {
    capture.push_back("not active");
  }
  kv(p, "capture", withProblem(join(capture, ", "), c.Problem));
  // A file that is neither needed, present nor being downloaded gets no row here; renderGeoStatus
  // shows both files regardless.
  for (auto [name, g] : {std::pair{"geosite.dat", &s->Geo.Site}, std::pair{"geoip.dat", &s->Geo.IP}})
    if (g->Needed || g->Present || g->Updating) kv(p, name, geoFileText(*g, p));
  if (!s->Control.Problem.empty()) kv(p, "control", "problem: " + s->Control.Problem);
  kv(p, "online", yesNo(s->Online));
  kv(p, "selection", s->Selection.Selected + ", current " + orNone(s->Selection.Current));
  if (s->Nodes.empty()) p.line("no nodes");
  for (const auto& n : s->Nodes) {
    p.line(nodeLine(n, p));
    for (const auto& c : n.Carriers) p.line(carrierLine(c));
  }
  return {};
}

Error renderStats(std::string_view raw, Printer& p) {
  auto s = decodeAnswer<stats::Stats>(raw);
  if (!s) return s.error();
  std::string head = "counting since " + p.at(s->Since);
  // Without a start time the line ends in "-", and an age counted from zero would be meaningless.
  if (s->Since != 0) head += ", " + p.ago(s->Since) + " ago";
  p.line(head);
  p.line("");
  p.row({"APP", "UP", "DOWN", "RATE UP", "RATE DOWN", "CONNS", "ASSOCS", "OPEN", "BLOCKED", "REFUSED", "PATH"});
  for (const auto& a : s->Apps) p.row(trafficCells(processName(a.Path, a.Name), a, true));
  // Printed even when all its counts are zero, so the table has this row in every answer.
  p.row(trafficCells("(other)", s->Other, true));
  // Besides the gap it makes, this line ends the column block, so the route table isn't stretched
  // by long app names.
  p.line("");
  p.row({"ROUTE", "UP", "DOWN", "RATE UP", "RATE DOWN", "CONNS", "ASSOCS", "OPEN"});
  p.row(trafficCells("direct", s->Direct, false));
  for (const auto& n : s->Nodes) {
    // Copies the node's counts into an AppStats so that trafficCells can serve both tables. The
    // fields left at their defaults belong to the app columns, which are switched off here.
    stats::AppStats a;
    a.Up = n.Up, a.Down = n.Down, a.RateUp = n.RateUp, a.RateDown = n.RateDown;
    a.Connections = n.Connections, a.Associations = n.Associations, a.Open = n.Open;
    p.row(trafficCells("node " + n.ID, a, false));
  }
  return {};
}

Error renderInfo(std::string_view raw, Printer& p) {
  auto i = decodeAnswer<methods::Info>(raw);
  if (!i) return i.error();
  kv(p, "version", i->Version);
  kv(p, "protocol", num(i->Protocol));
  kv(p, "pid", num(i->PID));
  // The uptime is the engine's own figure, not worked out from the start time and this printer's
  // clock.
  kv(p, "started", p.at(i->StartedAt) + ", up " + millisSpan(i->Uptime));
  kv(p, "data dir", i->DataDir);
  kv(p, "supervised", yesNo(i->Supervised));
  kv(p, "safe level", num(i->SafeLevel));
  kv(p, "pipe", i->Pipe);
  return {};
}

Error renderFlows(std::string_view raw, Printer& p) {
  auto f = decodeAnswer<methods::Flows>(raw);
  if (!f) return f.error();
  // The totals come before the test for an empty list, so a user without flows still gets an
  // answer.
  cutLine(p, num(f->Open) + " open, " + num(f->Closed) + " ended", f->Truncated, f->List.size());
  if (f->List.empty()) return {};
  p.line("");
  p.row({"ID", "NET", "INBOUND", "APP", "DESTINATION", "ROUTE", "RULE", "STATE", "UP", "DOWN", "RATE UP", "RATE DOWN",
         "STARTED", "FOR", "ERROR"});
  for (const auto& x : f->List) {
    // A flow that has not ended is measured up to now: started at 10,000 ms with now at 14,600 ms,
    // it shows 5 s after rounding.
    int64_t end = x.EndedAt != 0 ? x.EndedAt : p.Now();
    p.row({unum(x.ID), x.Network, orNone(x.Inbound), processName(x.App.Path, x.App.Name), destination(x), flowRoute(x),
           flowRule(x), x.State, bytesText(x.Up), bytesText(x.Down), rate(x.RateUp), rate(x.RateDown),
           p.clock(x.StartedAt), span(std::chrono::milliseconds(end - x.StartedAt)), orNone(x.Error)});
  }
  return {};
}

Error renderNodes(std::string_view raw, Printer& p) {
  auto list = decodeAnswer<std::vector<methods::Node>>(raw);
  if (!list) return list.error();
  // An empty list gets a sentence instead of a header with nothing below it.
  if (list->empty()) {
    p.line("no nodes");
    return {};
  }
  p.row({"ID", "LABEL", "ENABLED", "HOST", "TRANSPORTS"});
  for (const auto& n : *list) p.row({n.ID, orNone(n.Label), yesNo(n.Enabled), n.Host, n.Transports});
  return {};
}

Error renderNode(std::string_view raw, Printer& p) {
  auto n = decodeAnswer<methods::Node>(raw);
  if (!n) return n.error();
  kv(p, "id", n->ID);
  kv(p, "label", orNone(n->Label));
  kv(p, "enabled", yesNo(n->Enabled));
  kv(p, "host", n->Host);
  kv(p, "transports", n->Transports);
  kv(p, "sni", orNone(n->SNI));
  kv(p, "pin", orNone(n->Pin));
  kv(p, "node key", n->NodeKey);
  kv(p, "own carriers", carriersText(n->Carriers));
  return {};
}

Error renderProbe(std::string_view raw, Printer& p) {
  auto r = decodeAnswer<NodeProbeResult>(raw);
  if (!r) return r.error();
  // Both values come from the engine and go out through line, so they are cleaned here.
  p.line(clean("host " + r->Host + ", node key " + r->NodeKey));
  if (r->Ports.empty()) {
    p.line("no port to probe");
    return {};
  }
  // In the rows below, a round trip of zero or less prints as "-", so a port that gave no time
  // isn't taken for a very fast one.
  p.row({"TRANSPORT", "PORT", "ADDRESS", "CODE", "RTT", "MESSAGE"});
  for (const auto& x : r->Ports)
    p.row({x.Transport, unum(x.Port), orNone(x.Addr), x.Code, x.RTT > 0 ? millis(x.RTT) : "-", orNone(x.Message)});
  return {};
}

namespace {
// One order of nine cells serves the header in renderRules and the keys in renderRule. A new cell
// must be added in all three places.
std::vector<std::string> ruleCells(const methods::Rule& r) {
  return {r.ID, num(r.Order), r.Action, orNone(r.Node), orNone(r.Network),
          joined(r.Apps), joined(r.Domains), joined(r.IPs), joined(r.Ports)};
}
}  // namespace

Error renderRules(std::string_view raw, Printer& p) {
  auto list = decodeAnswer<std::vector<methods::Rule>>(raw);
  if (!list) return list.error();
  if (list->empty()) {
    p.line("no rules");
    return {};
  }
  p.row({"ID", "ORDER", "ACTION", "NODE", "NETWORK", "APPS", "DOMAINS", "IPS", "PORTS"});
  for (const auto& r : *list) p.row(ruleCells(r));
  return {};
}

Error renderRule(std::string_view raw, Printer& p) {
  auto r = decodeAnswer<methods::Rule>(raw);
  if (!r) return r.error();
  auto cells = ruleCells(*r);
  const char* keys[] = {"id", "order", "action", "node", "network", "apps", "domains", "ips", "ports"};
  // Runs over the cells but also indexes keys, so keys must have at least as many entries.
  for (size_t i = 0; i < cells.size(); i++) kv(p, keys[i], cells[i]);
  return {};
}

Error renderSettings(std::string_view raw, Printer& p) {
  auto r = decodeAnswer<methods::Settings>(raw);
  if (!r) return r.error();
  const auto& s = *r;
  // The node is joined on with a colon, so action "node" with node n1 reads "node:n1"; without a
  // node the action stands alone.
  std::string action = s.DefaultAction.Action + (s.DefaultAction.Node.empty() ? "" : ":" + s.DefaultAction.Node);
  // Each row pairs a dotted key with its finished text, in the order of printing. For the password
  // only whether one is set is shown.
  std::pair<const char*, std::string> rows[] = {
      {"inbound.listen", s.InboundListen},
      {"inbound.allowLan", trueFalse(s.AllowLan)},
      {"inbound.username", orNone(s.Username)},
      {"inbound.passwordSet", trueFalse(s.PasswordSet)},
      {"inbound.waitEstablished", trueFalse(s.WaitEstablished)},
      {"tunnel.failMode", s.FailMode},
      {"tunnel.failClosedWait", s.FailClosedWait},
      {"defaultAction", action},
      {"carriers.mode", s.CarriersMode},
      {"carriers.udp", num(s.CarriersUDP)},
      {"carriers.target", num(s.CarriersTarget)},
      {"carriers.maxAge", s.CarriersMaxAge},
      {"carriers.byteBudget", unum(s.CarriersByteBudget)},
      {"memory.budgetMiB", num(s.MemoryBudgetMiB)},
      {"memory.softLimitMiB", num(s.SoftLimitMiB)},
      {"log.level", s.LogLevel},
      {"capture.enabled", trueFalse(s.CaptureEnabled)},
      {"dns.default", s.DNSDefault},
      {"dns.routeDirect", s.DNSRouteDirect},
      {"dns.routeNode", s.DNSRouteNode},
      {"dns.tunnel", joined(s.DNSTunnel)},
      {"geo.siteUrl", s.GeoSiteURL},
      {"geo.ipUrl", s.GeoIPURL},
      {"geo.updateInterval", s.GeoUpdateInterval},
  };
  for (auto& [k, v] : rows) kv(p, k, v);
  return {};
}

Error renderSelection(std::string_view raw, Printer& p) {
  auto s = decodeAnswer<methods::Selection>(raw);
  if (!s) return s.error();
  kv(p, "selection", s->Selected);
  kv(p, "current", orNone(s->Current));
  return {};
}

Error renderDump(std::string_view raw, Printer& p) {
  auto d = decodeAnswer<DumpResult>(raw);
  if (!d) return d.error();
  // The path is cleaned here, since line stores text as it is.
  p.line("diagnostics written to " + clean(d->Path));
  return {};
}

Error renderDNSServers(std::string_view raw, Printer& p) {
  auto list = decodeAnswer<std::vector<DNSServer>>(raw);
  if (!list) return list.error();
  if (list->empty()) {
    p.line("no DNS servers");
    return {};
  }
  // The six headers follow the order of the cells in the loop below; a column has to be added to
  // both.
  p.row({"ID", "LABEL", "ADDRESS", "TRANSPORT", "PATH", "NODE"});
  for (const auto& s : *list) p.row({s.ID, orNone(s.Label), s.Address, s.Transport, s.Path, orNone(s.Node)});
  return {};
}

Error renderDNSServer(std::string_view raw, Printer& p) {
  auto s = decodeAnswer<DNSServer>(raw);
  if (!s) return s.error();
  kv(p, "id", s->ID);
  kv(p, "label", orNone(s->Label));
  kv(p, "address", s->Address);
  kv(p, "transport", s->Transport);
  kv(p, "path", s->Path);
  kv(p, "node", orNone(s->Node));
  return {};
}

Error renderDNSRules(std::string_view raw, Printer& p) {
  auto list = decodeAnswer<std::vector<DNSRule>>(raw);
  if (!list) return list.error();
  if (list->empty()) {
    p.line("no DNS rules");
    return {};
  }
  p.row({"ID", "ORDER", "ACTION", "SERVER", "DOMAINS"});
  for (const auto& r : *list) p.row({r.ID, num(r.Order), r.Action, orNone(r.Server), joined(r.Domains)});
  return {};
}

Error renderDNSRule(std::string_view raw, Printer& p) {
  auto r = decodeAnswer<DNSRule>(raw);
  if (!r) return r.error();
  kv(p, "id", r->ID);
  kv(p, "order", num(r->Order));
  kv(p, "action", r->Action);
  kv(p, "server", orNone(r->Server));
  kv(p, "domains", joined(r->Domains));
  return {};
}

Error renderJournal(std::string_view raw, Printer& p) {
  auto j = decodeAnswer<DNSJournal>(raw);
  if (!j) return j.error();
  // Total counts the whole journal, while the entries may be fewer; when the answer was cut, the
  // line also says how many follow.
  cutLine(p, num(j->Total) + " in the journal", j->Truncated, j->Entries.size());
  if (j->Entries.empty()) return {};
  p.line("");
  // Fourteen headers for the fourteen cells below. Times show without a date, to keep the rows
  // short.
  p.row({"TIME", "SOURCE", "NAME", "TYPE", "ANSWER", "ADDRESSES", "TTL", "SERVER", "DNS RULE", "ROUTE", "CLASSIFIED",
         "TOOK", "FLAGS", "ERROR"});
  for (const auto& e : j->Entries)
    p.row({p.clock(e.At), e.Source, e.Name, e.Type, e.Answer, joined(e.Addrs), ttlText(e.TTL), orNone(e.Server),
           dnsRuleText(e.Rule), routeText(e.Route, e.RouteRule), orNone(e.Classified), millis(e.Ms),
           flagsText(e.Cached, e.Stale), orNone(e.Error)});
  return {};
}

// Shows a single entry as a key/value table, with the same helper texts as the journal's columns,
// so both read alike.
Error renderCheck(std::string_view raw, Printer& p) {
  auto e = decodeAnswer<DNSEntry>(raw);
  if (!e) return e.error();
  kv(p, "name", e->Name);
  kv(p, "type", e->Type);
  kv(p, "answer", e->Answer);
  kv(p, "addresses", joined(e->Addrs));
  kv(p, "ttl", ttlText(e->TTL));
  kv(p, "server", orNone(e->Server));
  kv(p, "dns rule", dnsRuleText(e->Rule));
  kv(p, "route", routeText(e->Route, e->RouteRule));
  kv(p, "classified", orNone(e->Classified));
  kv(p, "cached", yesNo(e->Cached));
  kv(p, "took", millis(e->Ms));
  kv(p, "error", orNone(e->Error));
  return {};
}

Error renderGeoStatus(std::string_view raw, Printer& p) {
  // Decodes a full status answer and uses just its Geo part; there is no separate answer type for
  // the two files.
  auto s = decodeAnswer<methods::Status>(raw);
  if (!s) return s.error();
  kv(p, "geosite.dat", geoFileText(s->Geo.Site, p));
  kv(p, "geoip.dat", geoFileText(s->Geo.IP, p));
  return {};
}

Error renderGeoCategories(std::string_view raw, Printer& p) {
  auto g = decodeAnswer<GeoCategories>(raw);
  if (!g) return g.error();
  // A missing file and a file without categories are told apart, because only the first is cured
  // by a download.
  if (!g->Present) {
    p.line("the file is absent or unreadable; geo update downloads it");
    return {};
  }
  if (g->Categories.empty()) {
    p.line("no categories");
    return {};
  }
  p.row({"CATEGORY", "COUNT", "SKIPPED", "ATTRIBUTES"});
  for (const auto& c : g->Categories) {
    // Each attribute becomes its name and count, as in "ads 12, cn 3". Without attributes the cell
    // is empty and row trims it.
    std::vector<std::string> attrs;
    for (const auto& a : c.Attrs) attrs.push_back(a.Name + " " + num(a.Count));
    p.row({c.Name, num(c.Count), num(c.Skipped), join(attrs, ", ")});
  }
  // Total can exceed the list. With 200 of 1500 the line reads "200 of 1500 categories shown", and
  // the size limit is named only when it caused the cut.
  if (int64_t(g->Categories.size()) < g->Total)
    p.line(unum(g->Categories.size()) + " of " + num(g->Total) + " categories shown" +
           (g->Truncated ? ", cut at 768 KiB" : ""));
  return {};
}

}  // namespace vrx::ctl
