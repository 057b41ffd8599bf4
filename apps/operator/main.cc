// Workflow Operator entry point.
#include <cstdio>
#include <string_view>

#include "runner/permission_mcp.h"

int main(int argc, char** argv) {
  // "--permission-mcp" anywhere among the arguments: the claude CLI started
  // this executable as its permission relay server.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--permission-mcp") return nalto::run_stub_server();
  }
  std::fprintf(stderr, "usage: workflow-operator --permission-mcp\n");
  return 2;
}
