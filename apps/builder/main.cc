// Workflow Builder entry point: `--headless` / `--serve` (anywhere among the
// arguments) runs the service in the foreground, otherwise the windowed app.
#include <string>
#include <vector>

#include "builder/src/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (nalto::builder::wants_headless(args)) return nalto::builder::_run_headless();
  return nalto::builder::main_windowed();
}
