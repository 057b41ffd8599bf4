// Workflow Builder entry point: `--headless` / `--serve` (anywhere among the
// arguments) runs the API in the foreground, `--browser` the API and its
// page in the foreground for a browser, otherwise the windowed app.
#include <string>
#include <vector>

#include "builder/src/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (nalto::builder::run_mode(args)) {
    case nalto::http::RunMode::headless:
      return nalto::builder::run_headless();
    case nalto::http::RunMode::browser:
      return nalto::builder::run_browser();
    case nalto::http::RunMode::window:
      break;
  }
  return nalto::builder::main_windowed();
}
