/*
 * Sets up crash reporting and a logger on standard error, then picks a command by the first
 * argument and turns its outcome into the exit status. The handlers come first so that a panic in
 * a command is logged. The run command gives its own status, while the offline commands give an
 * error that is printed here.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/cmd/vrx-engine/program.h"
#include "engine/internal/safe/crash.h"
#include "engine/internal/startup/startup.h"

int main(int argc, char** argv) {
  using namespace vrx;
  startup::Prepare();
  safe::InstallCrashHandler();
  auto log = std::make_shared<logx::StderrLogger>(logx::Level::Info);
  logx::SetDefault(log);
  enginecmd::installHandlers(log);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << enginecmd::usageText;
    return enginecmd::exitFailed;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& cmd = args[0];
  if (cmd == "run") {
    int status = enginecmd::run(rest);
    // Tasks abandoned at the shutdown deadline may still run: the process
    // ends here without destroying what they use.
    std::cout.flush();
    std::cerr.flush();
    // _exit skips the flush a normal return from main would do, so output still held by stdio
    // would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
  }
  Error err;
  if (cmd == "add-node") err = enginecmd::addNodeCmd(rest, 0, std::cout, std::cerr, *log);
  else if (cmd == "nodes") err = enginecmd::nodesCmd(rest, std::cout, std::cerr, *log);
  else {
    std::cerr << enginecmd::usageText;
    return enginecmd::exitFailed;
  }
  if (err) {
    std::cerr << "vrx-engine: " << err.Message() << "\n";
    return enginecmd::exitFailed;
  }
  return 0;
}
