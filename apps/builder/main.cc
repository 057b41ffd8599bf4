// Workflow Builder entry point: `--version` prints the version,
// `--headless` / `--serve` (anywhere among the arguments) runs the API in
// the foreground, `--browser` the API and its page in the foreground for a
// browser, otherwise the windowed app.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/src/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::puts("workflow-builder " NALTO_VERSION);
    return 0;
  }
  const auto& app = nalto::builder::description();
  return nalto::shell::run_app(app, nalto::shell::run_mode(app, args));
}
