// Workflow Builder entry point: `--headless` / `--serve` (anywhere among the
// arguments) runs the API in the foreground, `--browser` the API and its
// page in the foreground for a browser, otherwise the windowed app.
#include <string>
#include <vector>

#include "builder/src/shell.h"

int main(int argc, char** argv) {
  const auto& app = nalto::builder::description();
  return nalto::shell::run_app(app, nalto::shell::run_mode(app, std::vector<std::string>(argv + 1, argv + argc)));
}
