/*
 * Starts the tool: prepares the process, installs two handlers that report panicking tasks on
 * standard error, and returns what ctl::run makes of the arguments after the program name.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/cmd/vrxctl/ctl.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/startup/startup.h"

int main(int argc, char** argv) {
  using namespace vrx;
  startup::Prepare();
  safe::SetPanicHandler([](std::string_view task, std::string_view value, std::string_view stack) {
    std::string text = gofmt::Sprintf("vrxctl: goroutine %s panicked: %v\n%s", task, value, stack);
    (void)!::write(2, text.data(), text.size());
  });
  // Unlike the handler above, this one ends the process, through _exit, so no destructors or exit
  // handlers run.
  safe::SetFatalHandler([](std::string_view task, std::string_view value) {
    std::string text = gofmt::Sprintf("vrxctl: goroutine %s keeps panicking: %v\n", task, value);
    (void)!::write(2, text.data(), text.size());
    ::_exit(ctl::exitError);
  });
  ctl::App app = ctl::DefaultApp();
  return ctl::run(app, std::vector<std::string>(argv + 1, argv + argc));
}
