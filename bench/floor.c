/* Reference programs for the footprint harness.
 *
 *   floor              the least any agent of this kind can do: read the aggregate line of
 *                      /proc/stat twice a second apart and /proc/meminfo, every cycle, and
 *                      nothing else.
 *   floor BROKER_PORT  the least this job can cost, as one plain single-threaded loop: the same
 *                      reads, plus what every two-second cycle must do besides them, done as
 *                      cheaply as C allows. Starts nvidia-smi (found on PATH) and reads its
 *                      output, and sends the cycle's three discovery documents (QoS 0) and three
 *                      readings (QoS 1) to the broker in one write, reading the previous cycle's
 *                      acknowledgements first. No configuration, no diagnostics, no reconnection.
 *   floor BROKER_PORT NVML_LIBRARY
 *                      the same, with the GPU read through NVIDIA's library, loaded once, in place
 *                      of the tool.
 *   floor BROKER_PORT NVML_LIBRARY UPSD_PORT UPS_NAME
 *                      the same, with a UPS read from upsd on 127.0.0.1 over one connection held
 *                      open: LIST VAR sent before the second's wait and its answer read to its end
 *                      after it, and the UPS's nine readings (QoS 1) in the cycle's one write.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static unsigned long long sink;

static void read_file(const char* path) {
  static char buf[8192];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) sink += (unsigned char)buf[i];
}

static void run_tool(void) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits",
                  NULL};
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) sink += (unsigned char)buf[0];
    waitpid(pid, NULL, 0);
  }
  close(p[0]);
}

/* NVML's utilisation of device 0, through the library loaded once. */
static int (*nvml_utilization)(void*, unsigned*);
static void* nvml_device;

static int open_nvml(const char* library) {
  void* lib = dlopen(library, RTLD_NOW);
  if (lib == NULL) return -1;
  int (*init)(void) = (int (*)(void))dlsym(lib, "nvmlInit_v2");
  int (*by_index)(unsigned, void**) =
      (int (*)(unsigned, void**))dlsym(lib, "nvmlDeviceGetHandleByIndex_v2");
  nvml_utilization = (int (*)(void*, unsigned*))dlsym(lib, "nvmlDeviceGetUtilizationRates");
  if (init == NULL || by_index == NULL || nvml_utilization == NULL) return -1;
  return init() == 0 && by_index(0, &nvml_device) == 0 ? 0 : -1;
}

static void read_nvml(void) {
  unsigned rates[2];
  if (nvml_utilization(nvml_device, rates) == 0) sink += rates[0];
}

/* One PUBLISH packet; payloads stay under 128 bytes less the header, so lengths take one byte. */
static size_t publish(char* out, const char* topic, const char* payload, int qos,
                      unsigned short id) {
  const size_t t = strlen(topic), p = strlen(payload);
  size_t n = 0;
  out[n++] = (char)(0x30 | (qos << 1));
  out[n++] = (char)(2 + t + (qos ? 2 : 0) + p);
  out[n++] = (char)(t >> 8);
  out[n++] = (char)(t & 0xff);
  memcpy(out + n, topic, t);
  n += t;
  if (qos) {
    out[n++] = (char)(id >> 8);
    out[n++] = (char)(id & 0xff);
  }
  memcpy(out + n, payload, p);
  return n + p;
}

/* Connects to 127.0.0.1:port; -1 on failure. */
static int connect_local(const char* port, const char* what) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(sock, (struct sockaddr*)&a, sizeof a) != 0) {
    fprintf(stderr, "floor: cannot connect to the %s: ", what);
    perror(NULL);
    close(sock);
    return -1;
  }
  return sock;
}

/* Connects to the broker on 127.0.0.1:port as an MQTT 3.1.1 client; -1 on failure. */
static int connect_broker(const char* port) {
  const int sock = connect_local(port, "broker");
  if (sock < 0) return -1;
  /* A client identifier of its own: two floors may share the broker. */
  char id[24];
  const int id_length = snprintf(id, sizeof id, "floor-%d", (int)getpid());
  char connect_packet[64] = {0x10, (char)(12 + id_length), 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60,
                             0,    (char)id_length};
  memcpy(connect_packet + 14, id, (size_t)id_length);
  char connack[4];
  if (write(sock, connect_packet, 14 + (size_t)id_length) < 0 || read(sock, connack, 4) != 4) {
    return -1;
  }
  return sock;
}

/* The UPS's answer to LIST VAR, read to its last line; -1, said, when upsd refused or hung up. */
static int read_ups(int sock, const char* end) {
  static char answer[8192];
  size_t n = 0;
  for (;;) {
    const ssize_t got = read(sock, answer + n, sizeof answer - 1 - n);
    if (got <= 0) {
      fprintf(stderr, "floor: upsd hung up\n");
      return -1;
    }
    n += (size_t)got;
    answer[n] = '\0';
    if (strncmp(answer, "ERR ", 4) == 0 && strchr(answer, '\n') != NULL) {
      /* The daemon's words, printable, to their line's end. */
      fprintf(stderr, "floor: upsd answered ");
      for (const char* c = answer; *c != '\n'; ++c)
        fputc(*c >= 0x20 && *c < 0x7f ? *c : '?', stderr);
      fputc('\n', stderr);
      return -1;
    }
    if (strstr(answer, end) != NULL) break;
    if (n == sizeof answer - 1) n = 0;
  }
  for (size_t i = 0; i < n; ++i) sink += (unsigned char)answer[i];
  return 0;
}

/* Reads the previous cycle's acknowledgements and sends this cycle's messages in one write, with
   the UPS's readings when `ups`. */
static int send_cycle(int sock, int ups) {
  /* Sizes like the service's own: a discovery document of about 100 bytes, a short reading. */
  static const char doc[] =
      "{\"name\":\"floor cpu\",\"state_topic\":\"floor/cpu\",\"unit_of_measurement\":\"%\","
      "\"uid\":\"floor_cpu\"}";
  static const char* metrics[] = {"floor/cpu", "floor/ram", "floor/gpu"};
  static const char* ups_metrics[] = {
      "floor/ups_status",  "floor/ups_on_battery",    "floor/ups_battery",
      "floor/ups_runtime", "floor/ups_load",          "floor/ups_power",
      "floor/ups_energy",  "floor/ups_input_voltage", "floor/ups_replace_battery"};
  static unsigned short id;
  char in[512];
  struct pollfd p = {sock, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && read(sock, in, sizeof in) > 0) {
  }
  char out[2048];
  size_t n = 0;
  for (int m = 0; m < 3; ++m) {
    n += publish(out + n, "floor/config", doc, 0, 0);
    id = (unsigned short)(id % 65535 + 1);
    n += publish(out + n, metrics[m], "12.5", 1, id);
  }
  for (int m = 0; ups && m < 9; ++m) {
    id = (unsigned short)(id % 65535 + 1);
    n += publish(out + n, ups_metrics[m], "18.0", 1, id);
  }
  return send(sock, out, n, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc > 5 || argc == 4) {
    fprintf(stderr, "usage: floor [BROKER_PORT [NVML_LIBRARY [UPSD_PORT UPS_NAME]]]\n");
    return 2;
  }
  const int sock = argc >= 2 ? connect_broker(argv[1]) : -1;
  if (argc >= 2 && sock < 0) return 1;
  const int nvml = argc >= 3;
  const int ups = argc == 5 ? connect_local(argv[3], "UPS daemon") : -1;
  if (argc == 5 && ups < 0) return 1;
  char request[128], end[128];
  if (ups >= 0) {
    snprintf(request, sizeof request, "LIST VAR %s\n", argv[4]);
    snprintf(end, sizeof end, "END LIST VAR %s\n", argv[4]);
  }
  if (nvml && open_nvml(argv[2]) != 0) {
    fprintf(stderr, "floor: cannot open NVML at %s\n", argv[2]);
    return 1;
  }
  for (;;) {
    read_file("/proc/stat");
    if (ups >= 0 && send(ups, request, strlen(request), MSG_NOSIGNAL) < 0) {
      perror("floor: upsd");
      return 1;
    }
    sleep(1);
    read_file("/proc/stat");
    if (ups >= 0 && read_ups(ups, end) != 0) return 1;
    read_file("/proc/meminfo");
    if (sock >= 0) {
      if (nvml) {
        read_nvml();
      } else {
        run_tool();
      }
      if (send_cycle(sock, ups >= 0) != 0) {
        perror("floor: the broker");
        return 1;
      }
    }
    sleep(2);
  }
}
