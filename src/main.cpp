#include <cstdio>

#include "transcription/dispatch/dispatch.hpp"

// Process entry. The application start-up is being built; for now the binary installs the
// services that exist and proves that the whole library links.
int main() {
  murmurline::transcription::install_transcription();
  std::puts("Murmurline 0.1.0");
  return 0;
}
