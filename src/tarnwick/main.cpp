#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::puts("tarnwick 3.6.1");
    return 0;
  }
  std::fputs("tarnwick: the run phase is not built yet\n", stderr);
  return 1;
}
