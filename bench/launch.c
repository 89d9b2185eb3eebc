/* Starts the service for the footprint harness and times its start.
 *
 *   launch ARRAY_DIR BROKER_PORT TIMES_FILE PROGRAM ARGS...
 *
 * Mounts a 22 MiB tmpfs named shfs at ARRAY_DIR with 15 MiB in use, in a mount namespace of its
 * own so nothing else sees it; notes the time, execs PROGRAM in a child, and writes to TIMES_FILE
 * the exec time and the time at which a TCP connection to BROKER_PORT first stands (both in ns
 * of CLOCK_REALTIME, so they compare with the subscriber's timestamps). Then waits for the child.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Local ports of the established connections to `port` in /proc/net/tcp, up to `max`. */
static int connections_to(int port, unsigned* local, int max) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return 0;
  char line[512];
  int n = 0;
  while (n < max && fgets(line, sizeof line, f)) {
    unsigned lport, rport, state;
    if (sscanf(line, " %*d: %*x:%x %*x:%x %x", &lport, &rport, &state) == 3 && (int)rport == port &&
        state == 1) {
      local[n++] = lport;
    }
  }
  fclose(f);
  return n;
}

/* Whether a connection to `port` stands that was not among the `n` known ones. */
static int new_connection(int port, const unsigned* known, int n) {
  unsigned now[64];
  const int m = connections_to(port, now, 64);
  for (int i = 0; i < m; ++i) {
    int seen = 0;
    for (int k = 0; k < n; ++k) seen |= now[i] == known[k];
    if (!seen) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: launch ARRAY_DIR BROKER_PORT TIMES_FILE PROGRAM ARGS...\n");
    return 2;
  }
  const char* array = argv[1];
  const int port = atoi(argv[2]);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
      mount("shfs", array, "tmpfs", 0, "size=22m") != 0) {
    perror("launch: mount");
    return 1;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/data", array);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char mib[1 << 20];
  for (int i = 0; i < 15; ++i) {
    if (write(fd, mib, sizeof mib) != (ssize_t)sizeof mib) return 1;
  }
  close(fd);

  unsigned known[64];
  const int n_known = connections_to(port, known, 64);
  const long long exec_ns = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[4], argv + 4);
    _exit(127);
  }
  long long connect_ns = 0;
  while (now_ns() - exec_ns < 2000000000LL) {
    if (new_connection(port, known, n_known)) {
      connect_ns = now_ns();
      break;
    }
    usleep(200);
  }
  FILE* times = fopen(argv[3], "w");
  fprintf(times, "%d %lld %lld\n", pid, exec_ns, connect_ns);
  fclose(times);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
