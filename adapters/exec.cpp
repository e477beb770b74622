// The exec: link: torvane starts the corvanode side itself, an emulator or a program
// that speaks raw link bytes on its standard input and output.
#include <sys/socket.h>

#include <cstring>

#include "adapters/endpoint.h"
#include "os/child.h"
#include "sockets/connect.h"

namespace platform {

std::unique_ptr<LinkStream> OpenProgramStream(const wire::LinkName& link, std::string& reason) {
  wire::ErrnoKeeper keep;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    reason = wire::Describe("socketpair", link.endpoint, errno);
    return nullptr;
  }
  wire::UniqueFd ours(ends[0]), theirs(ends[1]);
  auto program = std::make_unique<ChildProcess>(link.command, theirs.Get());
  // From here on only the program holds its end, so that its end is the link's.
  theirs.Reset();
  return MakeProgramStream(std::move(ours), std::move(program));
}

}  // namespace platform
