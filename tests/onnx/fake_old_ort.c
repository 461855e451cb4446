/* Stands in for an ONNX Runtime that predates the C API version we ask for. */
#include <stddef.h>
#include <stdint.h>

struct FakeApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
};

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* version_string(void) { return "1.20.0"; }
static const struct FakeApiBase base = {get_api, version_string};

__attribute__((visibility("default"))) const struct FakeApiBase* OrtGetApiBase(void) {
  return &base;
}
