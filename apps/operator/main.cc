// Workflow Operator entry point: `--version` prints the version,
// `--permission-mcp` (anywhere among the arguments) runs the permission
// relay server, `--headless` the API in the foreground, `--browser` the API
// and its page in the foreground for a browser, otherwise the windowed
// application.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "operator/src/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    std::puts("workflow-operator " NALTO_VERSION);
    return 0;
  }
  return nalto::op::main_entry(args);
}
