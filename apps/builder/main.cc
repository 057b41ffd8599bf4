// Workflow Builder entry point.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "usage: workflow-builder --headless\n");
  return 2;
}
