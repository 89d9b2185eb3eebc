/* A stand-in for NVIDIA's management library, for tests and benchmarks on machines without
 * NVIDIA's driver. Its answers come from a small text file named by the environment variable
 * FAKE_NVML_STATE, read at every call, one setting a line:
 *
 *   devices 2              how many GPUs it lists (default 1)
 *   utilization 37 12      utilisation of each GPU in turn, in percent
 *   temperature 45 50      temperature of each GPU in turn, in degrees
 *   fail NAME CODE         the function NAME returns CODE (an NVML error number)
 *   hang NAME              the function NAME does not return while this line stands
 *
 * It counts its initialisations, attempted and done, and its shutdowns, for the test that loaded
 * it, and appends one line to the file named by FAKE_NVML_LOG (if set) at each initialisation
 * ("init") and each call that starts to hang ("hang NAME").
 * Built without nvmlDeviceGetTemperature when FAKE_NVML_PARTIAL is defined. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MOST_DEVICES 8

struct device {
  int index;
};

static struct device devices[MOST_DEVICES];
static int initialised;
static int inits;
static int init_attempts;
static int shutdowns;
static int calls; /* device calls: utilisation and temperature */

struct state {
  unsigned count;
  unsigned utilization[MOST_DEVICES];
  unsigned temperature[MOST_DEVICES];
  char fail_name[64];
  int fail_code;
  char hang_name[64];
};

static void read_list(const char* text, unsigned* values) {
  for (int i = 0; i < MOST_DEVICES && *text != '\0'; ++i) {
    char* end = NULL;
    values[i] = (unsigned)strtoul(text, &end, 10);
    if (end == text) break;
    text = end;
  }
}

static struct state load(void) {
  struct state s;
  memset(&s, 0, sizeof s);
  s.count = 1;
  const char* path = getenv("FAKE_NVML_STATE");
  FILE* f = path != NULL ? fopen(path, "r") : NULL;
  if (f == NULL) return s;
  char line[256];
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "devices ", 8) == 0) s.count = (unsigned)strtoul(line + 8, NULL, 10);
    if (strncmp(line, "utilization ", 12) == 0) read_list(line + 12, s.utilization);
    if (strncmp(line, "temperature ", 12) == 0) read_list(line + 12, s.temperature);
    if (strncmp(line, "fail ", 5) == 0) sscanf(line + 5, "%63s %d", s.fail_name, &s.fail_code);
    if (strncmp(line, "hang ", 5) == 0) sscanf(line + 5, "%63s", s.hang_name);
  }
  fclose(f);
  if (s.count > MOST_DEVICES) s.count = MOST_DEVICES;
  return s;
}

static void note(const char* line) {
  const char* log = getenv("FAKE_NVML_LOG");
  FILE* f = log != NULL ? fopen(log, "a") : NULL;
  if (f != NULL) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

/* The code that `name` is told to return, or 0, once `name` is not told to hang. */
static int failing(struct state* s, const char* name) {
  if (strcmp(s->hang_name, name) == 0) {
    char line[80];
    snprintf(line, sizeof line, "hang %s", name);
    note(line);
  }
  while (strcmp(s->hang_name, name) == 0) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
    *s = load();
  }
  return strcmp(s->fail_name, name) == 0 ? s->fail_code : 0;
}

int nvmlInit_v2(void) {
  ++init_attempts;
  struct state s = load();
  const int rc = failing(&s, "nvmlInit_v2");
  if (rc != 0) return rc;
  ++inits;
  ++initialised;
  note("init");
  return 0;
}

int nvmlShutdown(void) {
  if (initialised == 0) return 1; /* NVML_ERROR_UNINITIALIZED */
  --initialised;
  ++shutdowns;
  return 0;
}

int nvmlDeviceGetCount_v2(unsigned* count) {
  struct state s = load();
  if (initialised == 0) return 1;
  const int rc = failing(&s, "nvmlDeviceGetCount_v2");
  if (rc != 0) return rc;
  *count = s.count;
  return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned index, struct device** device) {
  struct state s = load();
  if (initialised == 0) return 1;
  const int rc = failing(&s, "nvmlDeviceGetHandleByIndex_v2");
  if (rc != 0) return rc;
  if (index >= s.count) return 2; /* NVML_ERROR_INVALID_ARGUMENT */
  devices[index].index = (int)index;
  *device = &devices[index];
  return 0;
}

struct utilization {
  unsigned gpu;
  unsigned memory;
};

int nvmlDeviceGetUtilizationRates(struct device* device, struct utilization* rates) {
  __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  struct state s = load();
  if (initialised == 0) return 1;
  const int rc = failing(&s, "nvmlDeviceGetUtilizationRates");
  if (rc != 0) return rc;
  rates->gpu = s.utilization[device->index];
  rates->memory = 0;
  return 0;
}

#ifndef FAKE_NVML_PARTIAL
int nvmlDeviceGetTemperature(struct device* device, int sensor, unsigned* degrees) {
  __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  struct state s = load();
  if (initialised == 0) return 1;
  const int rc = failing(&s, "nvmlDeviceGetTemperature");
  if (rc != 0) return rc;
  if (sensor != 0) return 2;
  *degrees = s.temperature[device->index];
  return 0;
}
#endif

const char* nvmlErrorString(int rc) {
  switch (rc) {
    case 0:
      return "Success";
    case 9:
      return "Driver Not Loaded";
    case 15:
      return "GPU is lost";
    case 18:
      return "RM has detected an NVML/RM version mismatch.";
    default:
      return "Unknown Error";
  }
}

/* For the test that loaded it. */
int fake_nvml_inits(void) { return inits; }
int fake_nvml_init_attempts(void) { return init_attempts; }
int fake_nvml_shutdowns(void) { return shutdowns; }
int fake_nvml_initialised(void) { return initialised; }
int fake_nvml_device_calls(void) { return __atomic_load_n(&calls, __ATOMIC_SEQ_CST); }
