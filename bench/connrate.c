// Short TCP connections one after another, for bench/run-capture.sh:
//
//   connrate serve PORT          accepts and closes connections until killed
//   connrate dial ADDR PORT N    opens N connections in turn; each sends one
//                                byte, waits for the server's close, and
//                                closes; prints connections per second, the
//                                failures and its own CPU microseconds per
//                                connection
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int serve(int port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 4096) != 0) {
    perror("listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    char b;
    (void)!read(c, &b, 1);
    close(c);
  }
}

static int dial(const char* addr, int port, int n) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) {
    fprintf(stderr, "connrate: bad address %s\n", addr);
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int failed = 0;
  for (int i = 0; i < n; i++) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // No TIME-WAIT left behind to run out of ports: the client resets.
    struct linger lg = {1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    char b = 'x';
    if (connect(c, (struct sockaddr*)&a, sizeof a) != 0 || write(c, &b, 1) != 1 || read(c, &b, 1) != 0) failed++;
    close(c);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  double cpu = (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  printf("%.0f %d %.1f\n", n / s, failed, cpu / n);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]));
  if (argc == 5 && strcmp(argv[1], "dial") == 0) return dial(argv[2], atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr, "usage: connrate serve PORT | connrate dial ADDR PORT N\n");
  return 2;
}
