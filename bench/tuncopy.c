// The reference for the capture's figures: kernel TCP through a small
// user-space program that copies packets between two TUN devices on one
// thread, as plainly as it can be done. Built and run by
// bench/run-capture.sh:
//
//   tuncopy NS_A DEV_A NS_B DEV_B [vnet]
//
// opens DEV_A in network namespace NS_A and DEV_B in NS_B (names under
// /run/netns), prints "ready", and copies until killed. With "vnet" both
// devices carry the virtio header and take checksum and segmentation
// offload: super-segments up to 64 KiB pass through unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum { batch = 128, bufSize = 65536 + 64 };

static int openIn(const char* ns, const char* dev, int vnet) {
  char path[256];
  snprintf(path, sizeof path, "/run/netns/%s", ns);
  int nsfd = open(path, O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
    perror(path);
    exit(1);
  }
  close(nsfd);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("/dev/net/tun");
    exit(1);
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    perror("TUNSETIFF");
    exit(1);
  }
  if (vnet && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
    perror("TUNSETOFFLOAD");
    exit(1);
  }
  return fd;
}

// Moves up to a batch of packets from one device to the other; the return
// tells whether any moved.
static int pump(int from, int to, unsigned char* buf) {
  int moved = 0;
  for (int i = 0; i < batch; i++) {
    ssize_t n = read(from, buf, bufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    moved = 1;
    // A full queue on the far side drops the packet, as a link would.
    while (write(to, buf, (size_t)n) < 0 && errno == EINTR) {
    }
  }
  return moved;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: tuncopy NS_A DEV_A NS_B DEV_B [vnet]\n");
    return 2;
  }
  int vnet = argc > 5 && strcmp(argv[5], "vnet") == 0;
  int a = openIn(argv[1], argv[2], vnet);
  int b = openIn(argv[3], argv[4], vnet);
  static unsigned char buf[bufSize];
  printf("ready\n");
  fflush(stdout);
  struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int moved = pump(a, b, buf);
    moved |= pump(b, a, buf);
    if (moved) continue;
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      perror("poll");
      return 1;
    }
  }
}
