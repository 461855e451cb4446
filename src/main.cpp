#include <cstdio>

// Process entry. The application start-up is being built; for now the binary only
// proves that the whole library links.
int main() {
  std::puts("Murmurline 0.1.0");
  return 0;
}
