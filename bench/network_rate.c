/* Requests a second of a network program on the runtime: ROUNDS of SP.ID (WHAT "id",
 * the smallest exchange) or ROUNDS reads of 1019 bytes (WHAT "read", the largest
 * reply) from the start of the file NAME, each with the seek back, or one SP.GETKEY
 * (WHAT "key": a program that waits for its host), then SP.EXIT 0. Built for a QEMU
 * board of examples/network with the board's start-up (the link is its UART), or with
 * -DNETWORK_RATE_SOCKET for this machine, dialling the Unix socket torvane listens on
 * (the first argument):
 *
 *   network_rate [SOCKET] ROUNDS WHAT NAME
 *
 * bench/network-rate times each against torvane and prints the rates. */
#include <stdlib.h>

#include "corvanode_io.h"

#ifdef NETWORK_RATE_SOCKET
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static long socket_send(void *user, const uint8_t *bytes, size_t count) {
  return (long)send(*(int *)user, bytes, count, MSG_NOSIGNAL);
}

static long socket_receive(void *user, uint8_t *bytes, size_t bound) {
  return (long)recv(*(int *)user, bytes, bound, 0);
}
#endif

static int run(long rounds, const char *what, const char *name) {
  struct cn_link *server = cn_io_link();
  struct cn_identity identity;
  static uint8_t block[CN_MAX_READ];
  int32_t stream;
  size_t got;
  long k;
  uint8_t key;
  if (what[0] == 'k') return cn_get_key(server, &key) == CN_OK ? 0 : 1;
  if (what[0] == 'i') {
    for (k = 0; k < rounds; ++k) {
      if (cn_id(server, &identity) != CN_OK) return 1;
    }
    return 0;
  }
  if (cn_open(server, name, CN_BINARY, CN_READ, &stream) != CN_OK) return 1;
  for (k = 0; k < rounds; ++k) {
    if (cn_read(server, stream, block, sizeof block, &got) != CN_OK || got != sizeof block) return 1;
    if (cn_seek(server, stream, 0, CN_FROM_START) != CN_OK) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
#ifdef NETWORK_RATE_SOCKET
  struct sockaddr_un address;
  static int fd;
  if (argc != 5) return 2;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  while (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) usleep(10000);
  cn_io_init(socket_send, socket_receive, &fd);
  ++argv;
  --argc;
#endif
  if (argc != 4) return 2;
#ifdef NETWORK_RATE_SOCKET
  /* The process's status says whether torvane took SP.EXIT; cn_io_exit would end it with
   * the program's. */
  return cn_exit(cn_io_link(), run(atol(argv[1]), argv[2], argv[3])) == CN_OK ? 0 : 1;
#else
  cn_io_exit(run(atol(argv[1]), argv[2], argv[3]));
#endif
}
