// The serve loop: one request, one handler, one reply, until SP.EXIT.
#include "protocol/serve.h"

#include "link/link.h"
#include "log/runlog.h"
#include "os/console.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/request_table.h"
#include "protocol/session.h"
#include "report/report.h"

std::optional<int16_t> HandleRequest(const Request& request, Reply& reply) {
  const RequestRow& row = RowFor(request);
  if (row.extension != nullptr) request.Trace("%s", row.extension);
  if (row.trace != nullptr) request.Trace("%s", row.trace);
  if (row.ending != nullptr) return row.ending(request, reply);
  row.handler(request, reply);
  return std::nullopt;
}

int16_t Serve(Session& session, const ServeSettings& settings) {
  session.WatchErrorFlag = settings.watch_error_flag;
  // What SP.ERROR reports: the host's error of the last host call that refused.
  int last_host_error = 0;
  session.peek = settings.peek;
  const char* slow_notice = settings.first_wait_notice;
  for (;;) {
    EndIfErrorFlagRaised(session, kErrorFlagSet);
    TraceItem(*session.reports, "-=-");
    GetRequest(session, slow_notice);
    slow_notice = nullptr;
    if (runlog::On()) runlog::RequestReceived(session.PacketBuffer + 2, session.RequestLength);
    Reply reply(session);
    const std::optional<int16_t> exit_status = HandleRequest(Request(session, last_host_error), reply);
    if (reply.HostError() != 0) last_host_error = reply.HostError();
    if (runlog::On()) runlog::RequestHandled(reply.HostError());
    if (exit_status) {
      // The network program is done: a flag raised after this is no longer ours to
      // report, neither after the last reply nor at the end of the run.
      session.WatchErrorFlag = false;
      SendReply(session);
      return *exit_status;
    }
    // Between requests, however fast they come; a host call that a termination
    // interrupted has no reply worth sending.
    platform::DeliverTermination();
    SendReply(session);
  }
}
