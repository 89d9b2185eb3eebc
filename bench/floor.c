/* The least any agent of this kind can do: read the aggregate line of /proc/stat twice a second
 * apart and /proc/meminfo, every two seconds, and nothing else. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static unsigned long long sink;

static void read_file(const char* path) {
  static char buf[8192];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) sink += (unsigned char)buf[i];
}

int main(void) {
  for (;;) {
    read_file("/proc/stat");
    sleep(1);
    read_file("/proc/stat");
    read_file("/proc/meminfo");
    sleep(2);
  }
}
