// Workflow Operator entry point.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::fprintf(stderr, "usage: workflow-operator --permission-mcp\n");
  return 2;
}
