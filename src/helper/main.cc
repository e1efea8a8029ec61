#include <cstdio>

int main() {
  std::fputs("quillon-helper: not built yet\n", stderr);
  return 1;
}
