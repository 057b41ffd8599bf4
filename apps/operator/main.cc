// Workflow Operator entry point: `--permission-mcp` (anywhere among the
// arguments) runs the permission relay server, `--headless` the API in the
// foreground, `--browser` the API and its page in the foreground for a
// browser, otherwise the windowed application.
#include <string>
#include <vector>

#include "operator/src/shell.h"

int main(int argc, char** argv) { return nalto::op::main_entry(std::vector<std::string>(argv + 1, argv + argc)); }
