// add-node and nodes: the data directory worked on while no engine runs.
#include <unistd.h>

#include <cctype>
#include <iostream>

#include "engine/cmd/vrx-engine/program.h"
#include "engine/internal/cmdline/options.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/link/link.h"

namespace vrx::enginecmd {

namespace {

// The longest link and a line end.
constexpr size_t maxLinkLine = link::MaxLength + 2;
// The size of one read, not a limit on the line: readLink appends chunk after chunk until a line
// end, the end of input or the length limit.
constexpr size_t linkReadBuffer = 4096;

Result<std::vector<std::string>> parseOptions(cmdline::OptionSet& fs, const std::vector<std::string>& args,
                                              std::ostream& err) {
  auto pos = fs.Parse(args);
  if (!pos) {
    if (pos.error() != cmdline::ErrHelp) err << pos.error().Message() << "\n";
    err << "options of " << fs.Name() << ":\n" << fs.Defaults();
  }
  return pos;
}

// One line of in, at most maxLinkLine bytes of it (a longer one keeps a
// byte more, so that the link's own check refuses it), white space trimmed.
Result<std::string> readLink(int in, std::ostream& err) {
  // The prompt appears only when a person is typing, and on err, so piped input gets none and out
  // carries just the result.
  if (::isatty(in)) err << "paste the vrx:// link and press Enter: " << std::flush;
  std::string line;
  char buf[linkReadBuffer];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      return errs::Errno(errno);
    }
    // The end of input ends the line as a line feed does, so a link piped without one is accepted.
    if (n == 0) break;
    std::string_view got(buf, size_t(n));
    auto lf = got.find('\n');
    if (lf != std::string_view::npos) got = got.substr(0, lf);
    // The room left is at least one byte here, because the loop ends once the line is longer than
    // maxLinkLine. A line of exactly maxLinkLine bytes takes one more and then stops, so the
    // subtraction cannot wrap below zero.
    line.append(got.substr(0, maxLinkLine + 1 - line.size()));
    if (lf != std::string_view::npos || line.size() > maxLinkLine) break;
  }
  // std::isspace is undefined for negative values, hence the cast before a byte above 127 reaches
  // it.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && space(line.back())) line.pop_back();
  size_t lead = 0;
  while (lead < line.size() && space(line[lead])) lead++;
  return line.substr(lead);
}

// The engine over dir as a start would load it, never run.
Result<std::shared_ptr<engine::Engine>> offlineEngine(const std::string& dir, logx::Logger& log) {
  engine::Options o;
  o.Dir = dir;
  // The deleter does nothing because the logger belongs to the caller, who must keep it alive as
  // long as the engine returned here.
  o.Log = std::shared_ptr<logx::Logger>(&log, [](logx::Logger*) {});
  o.Version = version();
  return engine::Engine::New(std::move(o));
}

}  // namespace

Error addNodeCmd(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
                 logx::Logger& log) {
  cmdline::OptionSet fs("add-node");
  auto data = fs.Text("data", defaultData(false), "data directory", "dir");
  auto id = fs.Text("id", "", "node id (default: n<k+1> after the highest n<k> configured)", "id");
  auto pos = parseOptions(fs, args, err);
  if (!pos) return pos.error();
  if (!pos->empty()) return errs::New("add-node reads the link from stdin, so that it stays out of the shell history");
  auto text = readLink(in, err);
  if (!text) return text.error();
  auto l = link::Parse(*text);
  if (!l) return l.error();
  // Taken only after the link has been read and parsed, so a slow paste does not hold the
  // directory. The zero wait reports a running engine without delay, and the lock stays held until
  // the function returns, covering both the load and the save.
  auto lock = engine::LockData(*data, std::chrono::milliseconds(0));
  if (!lock) {
    if (errs::Is(lock.error(), engine::ErrRunning))
      return errs::New(
          gofmt::Sprintf("an engine is running on %s; stop it first, or it would overwrite the added node", *data));
    return lock.error();
  }
  auto e = offlineEngine(*data, log);
  if (!e) return e.error();
  auto cfg = (*e)->Config();
  std::string nodeID = id->empty() ? config::FreeNodeID(cfg.Nodes) : *id;
  auto node = config::NodeFromLink(nodeID, *l);
  if (!node) return node.error();
  cfg.Nodes.push_back(std::move(*node));
  // The success line is printed only after the save, so a failed save leaves out empty.
  if (auto r = (*e)->SaveConfig(cfg); !r) return r.error();
  out << gofmt::Sprintf("added node %s (%s)\n", nodeID, l->Host) << std::flush;
  return {};
}

Error nodesCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, logx::Logger& log) {
  cmdline::OptionSet fs("nodes");
  auto data = fs.Text("data", defaultData(false), "data directory", "dir");
  if (auto pos = parseOptions(fs, args, err); !pos) return pos.error();
  // No lock is taken here, unlike in addNodeCmd, as this command saves no configuration.
  auto e = offlineEngine(*data, log);
  if (!e) return e.error();
  for (const auto& n : (*e)->Config().Nodes)
    out << gofmt::Sprintf("%s\t%s\t%s\tenabled=%v\t%s\n", n.ID, n.Host, n.Transports, n.Enabled, n.Label);
  out << std::flush;
  return {};
}

}  // namespace vrx::enginecmd
