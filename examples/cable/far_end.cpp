// The far end of torvane's cable in a few lines: listens on a Unix socket, waits for
// torvane (run as `torvane /ss`, the processor taken as booted already), asks for the
// server's identity, writes a line to torvane's standard output and ends it with
// status 5.
//
//   far-end /tmp/link.sock &
//   CORVANODE=unix:/tmp/link.sock,wait=10 torvane /ss
#include <chrono>
#include <iostream>
#include <string>

#include "corvanode/client.h"
#include "corvanode/corvanode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: far-end SOCKET\n";
    return 2;
  }
  corvanode::Listener listener = corvanode::Listener::Unix(argv[1]);
  std::cout << "far-end: listening on " << listener.link_name() << std::endl;
  std::optional<corvanode::Cable> cable = listener.Accept(std::chrono::seconds(30));
  if (!cable) return 1;

  corvanode::Client client(*cable);
  std::optional<corvanode::IdReply> id = client.Id();
  if (!id || !id->ok()) return 1;
  client.Write(corvanode::kStdout, "torvane version " + std::to_string(id->version) + " is at the other end\n");
  client.Exit(5);
  cable->WaitClosed(std::chrono::seconds(5));
  std::cout << "far-end: done" << std::endl;
  return 0;
}
