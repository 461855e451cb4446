/* Answers like NVML for one GPU; FAKE_NVML_FAIL names a call that returns an error. */
#include <stdlib.h>
#include <string.h>

typedef struct {
  unsigned int version;
  unsigned long long total, reserved, free, used;
} mem_v2;

static int fails(const char* what) {
  /* Read afresh at each call, so a test can turn a failure on and off between two probes in one
     process. */
  const char* f = getenv("FAKE_NVML_FAIL");
  return f && strcmp(f, what) == 0;
}

__attribute__((visibility("default"))) int nvmlInit_v2(void) { return 0; }

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                                         void** dev) {
  if (fails("handle") || index != 0) return 2;
  *dev = (void*)0x1;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void* dev, char* name,
                                                             unsigned int len) {
  (void)dev;
  if (fails("name") || len < 96) return 2;
  const char* n = getenv("FAKE_NVML_NAME");
  strncpy(name, n ? n : "Fake GPU", len - 1);
  /* strncpy writes no terminator when the name fills its len - 1 bytes, so the last byte is set
     here. */
  name[len - 1] = 0;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo_v2(void* dev, mem_v2* m) {
  (void)dev;
  /* The caller must set version first: 2 in the top byte, the struct's size below it, 0x28 = 40
     bytes (4, 4 of padding, 4 times 8). */
  if (fails("memory") || m->version != 0x2000028) return 2;
  const char* t = getenv("FAKE_NVML_TOTAL");
  m->total = t ? strtoull(t, NULL, 10) : 0;
  return 0;
}
