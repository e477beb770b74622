#include "driver/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "adapters/endpoint.h"
#include "boot/boot.h"
#include "driver/break.h"
#include "driver/options.h"
#include "link/link.h"
#include "log/runlog.h"
#include "os/confine.h"
#include "os/console.h"
#include "os/journal.h"
#include "os/notify.h"
#include "os/startup.h"
#include "protocol/error_flag.h"
#include "protocol/serve.h"
#include "report/report.h"
#include "services/files/files.h"
#include "services/host/environment.h"
#include "wire/link_name.h"

namespace {
constexpr int kCommandLineLimit = 512;
}  // namespace

// Joins the arguments, each followed by a blank, quoting those that hold a blank or
// a tab. Only the argument counts against the limit, not its quotes and blank.
void BuildWholeCommandLine(int argc, char** argv, CommandLines& lines) {
  char* const whole = lines.WholeCommandLine;
  std::memset(lines.ClosingQuoteAt, 0, sizeof lines.ClosingQuoteAt);
  int length = 0;
  for (int i = 0; i < argc; ++i) {
    const char* argument = argv[i];
    int argument_length = static_cast<int>(std::strlen(argument));
    if (argument_length > kCommandLineLimit - length)
      FatalError(kExitFailure, "Command line too long (at \"%s\")", argument);
    bool quote = std::strpbrk(argument, " \t") != nullptr;
    const int opening = length;
    if (quote) whole[length++] = '"';
    std::memcpy(whole + length, argument, static_cast<size_t>(argument_length));
    length += argument_length;
    if (quote) {
      lines.ClosingQuoteAt[opening] = static_cast<int16_t>(length);
      whole[length++] = '"';
    }
    whole[length++] = ' ';
  }
  if (length > 0 && whole[length - 1] == ' ') --length;
  whole[length] = '\0';
}

namespace {

void SettleLinkName(OptionState& options) {
  if (options.link_name[0] != '\0') return;
  const char* from_environment = std::getenv("CORVANODE");
  if (from_environment == nullptr) return;
  if (std::strlen(from_environment) > static_cast<size_t>(kLinkNameEnvironmentMax))
    FatalError(kExitFailure, "link name is too long, maximum size is %d characters", kLinkNameEnvironmentMax);
  std::strcpy(options.link_name, from_environment);
}

// Where a listen or a connect wait waits, and who connected, for /si; without /si
// the start of a wait alone, on standard error, which is not the program's. A wait
// is the service's status while it lasts.
void SayLinkNotice(const void* run, const char* text, bool waiting) {
  if (waiting) platform::NotifyStatus(text);
  if (!static_cast<const RunState*>(run)->reports.Verbose) {
    if (waiting) std::fprintf(stderr, "%s%s: %s\n", platform::JournalPrefix(platform::Priority::kInfo), kProgramName, text);
    return;
  }
  std::printf("(%s)\n", text);
  std::fflush(stdout);
}

void PrintOptionSummary(const OptionState& options) {
  if (!options.coco) return;
  std::printf("(analyse=%d error=%d verbose=%d link=%d reset=%d serve=%d load=%d coco=%d)\n", options.analyse,
              options.error, options.verbose, options.link, options.reset, options.serve, options.load,
              options.coco);
}

// Before the link opens, so that a root that cannot be had costs nothing.
void SettleConfinement(bool verbose) {
  std::string report;
  if (!platform::ConfineFromEnvironment(report)) FatalError(kExitFailure, "%s", report.c_str());
  if (platform::Confined() && verbose) {
    std::printf("(confined to \"%s\", host commands %s)\n", platform::ConfinedRoot().c_str(),
                platform::CommandsAllowed() ? "allowed" : "refused");
    std::fflush(stdout);
  }
}

// The kind of link the name opened, for the log: the adapter and how its bytes travel.
std::string LinkKindWords(const wire::LinkName& link) {
  char card[32];
  std::snprintf(card, sizeof card, "card at 0x%x", static_cast<unsigned>(link.base));
  switch (link.kind) {
    case wire::LinkKind::kCard: return card;
    case wire::LinkKind::kSerial: return "serial line, raw";
    case wire::LinkKind::kExec: return "command's standard input and output, raw";
    case wire::LinkKind::kUnix:
    case wire::LinkKind::kTcp:
      return std::string(link.kind == wire::LinkKind::kUnix ? "Unix socket" : "TCP") +
             (link.listen ? ", listened" : ", connected") + (link.raw ? ", raw" : ", cable");
    case wire::LinkKind::kSystemd:
      return std::string("socket passed by the service manager") + (link.raw ? ", raw" : ", cable");
  }
  return "unknown";
}

// The log, the summary and the recording, before the link opens: what they are told
// of the run, and a file that cannot be had ends it here.
void OpenRunLog(const RunState& run, const ParsedLink& link) {
  runlog::RunFacts facts{};
  facts.program = kProgramName;
  facts.version = TORVANE_VERSION;
  facts.whole_command_line = run.lines.WholeCommandLine;
  facts.replay_arguments = run.Options.replay_arguments;
  facts.raw_link = link.parsed && (link.name.raw || link.name.kind == wire::LinkKind::kSerial);
  facts.confined_root = platform::Confined() ? platform::ConfinedRoot().c_str() : nullptr;
  facts.commands_allowed = platform::CommandsAllowed();
  facts.termination_came = TerminationCame;
  facts.run = &run;
  std::string failure;
  if (!runlog::OpenFromEnvironment(facts, failure)) FatalError(kExitFailure, "%s", failure.c_str());
}

// Whether the file begins as an ELF file does: a program an emulator loads itself,
// not a boot file to copy down the link.
bool IsElfFile(const char* path) {
  unsigned char magic[4] = {};
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const bool elf = std::fread(magic, 1, sizeof magic, file) == sizeof magic && magic[0] == 0x7F &&
                   magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  std::fclose(file);
  return elf;
}

// What a booted run says once when its first request is slow to come. On a raw link
// nothing can have come back since the boot, so the likely cause is a far side that
// runs the program on its own (an emulator given it with its kernel option) and took
// the boot for input: /ss alone serves it.
std::string FirstWaitNotice(const ParsedLink& link, const OptionState& options) {
  const std::string seconds = std::to_string(kSlowRequestNs / 1000000000);
  std::string notice = std::string(kProgramName) + ": booted, and no request for " + seconds + " s";
  if (!link.parsed || !link.name.raw) return notice + "; still waiting for the network program's first request";
  notice += " (nothing comes back on a raw link";
  if (IsElfFile(options.boot_file_name)) {
    notice += ", and " + std::string(options.boot_file_name) + " is an ELF file, which an emulator loads itself";
  }
  return notice + "): if the far side runs the program on its own, serve it with /ss alone, without /sb; still waiting";
}

// After a fatal report: the log ends with the code and the report, and the link is freed.
void EndAfterFatalReport(void* run, int code, const char* why) {
  platform::NotifyStopping(("ended with status " + std::to_string(code) + ": " + why).c_str());
  if (runlog::On()) runlog::RunEnded(code, why);
  int16_t& link_handle = static_cast<RunState*>(run)->session.LinkHandle;
  if (link_handle != -1) CloseLink(link_handle);
  link_handle = -1;
}

}  // namespace

int RunSequence(int argc, char** argv) {
  if (argc == 1) {
    PrintUsage();
    return kExitFailure;
  }
  // Only as the one argument: anywhere else these words are the network program's.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintHelp();
    return kExitSuccess;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    PrintProgramVersion();
    return kExitSuccess;
  }
  platform::PrepareProcess();
  RunState run{};
  OptionState& options = run.Options;
  const ReportSwitches& reports = run.reports;
  Session& session = run.session;
  session.reports = &run.reports;
  session.command_lines = &run.lines;
  session.getenv_answers = &run.getenv_answers;
  SetFatalEnd({CloseHostStreams, EndAfterFatalReport, &run});
  BuildWholeCommandLine(argc, argv, run.lines);
  ParseOptions(run.lines, options);
  run.reports = {.TraceOn = options.coco != 0, .Verbose = options.verbose != 0};
  TraceItem(reports, "original line is \"%s\"", run.lines.WholeCommandLine);
  TraceItem(reports, "doctored line is \"%s\"", run.lines.DoctoredCommandLine);
  platform::SetBreakHandler(BreakHandler, &run);
  PrintOptionSummary(options);
  TraceItem(reports, "peek size = %ld bytes\n", static_cast<long>(options.peek_size));

  // The peek's memory lives as long as the run sequence, which serves to the end.
  const std::unique_ptr<uint8_t[]> peek_memory(new (std::nothrow) uint8_t[static_cast<size_t>(options.peek_size)]);
  PeekedMemory peek;
  peek.CoreDump = peek_memory.get();
  if (peek.CoreDump == nullptr) FatalError(kExitFailure, "failed to allocate CoreDump buffer\n");

  TraceItem(reports, "using \"%s\" as the boot file", options.boot_file_name);
  SettleLinkName(options);
  TraceItem(reports, "and \"%s\" as the link name", options.link_name);
  SettleConfinement(reports.Verbose);
  std::string answers_failure;
  if (!TakeGetEnvAnswers(run.getenv_answers, answers_failure)) FatalError(kExitFailure, "%s", answers_failure.c_str());
  const ParsedLink link = ParseLink(options.link_name);
  OpenRunLog(run, link);

  platform::SetLinkNotice(SayLinkNotice, &run);
  LinkResult opened = OpenLink(link, session.LinkHandle);
  if (opened != LinkResult::kSuccess)
    FatalError(kExitFailure, "unable to access a corvanode because\n%s", LinkMessage(opened));
  platform::NotifyReady();
  if (runlog::On()) runlog::LinkOpened(options.link_name, LinkKindWords(link.name).c_str());
  if (options.reset && options.analyse) FatalError(kExitFailure, "reset and analyse are incompatible");

  if (options.reset) {
    LinkResult r = ResetLink(session.LinkHandle);
    if (r != LinkResult::kSuccess)
      FatalError(kExitFailure, "failed to reset root corvanode because\n%s", LinkMessage(r));
    TraceItem(reports, "reset root");
    runlog::ResetDone();
  }
  if (options.analyse) {
    LinkResult r = AnalyseLink(session.LinkHandle);
    if (r != LinkResult::kSuccess)
      FatalError(kExitFailure, "failed to analyse root corvanode because\n%s", LinkMessage(r));
    TraceItem(reports, "analyse root");
    runlog::AnalyseDone();
    PeekRoot(peek, options.peek_size, session.LinkHandle, reports);
    runlog::PeekDone(static_cast<long>(options.peek_size));
  }
  if (options.load) {
    platform::NotifyStatus((std::string("booting ") + options.boot_file_name).c_str());
    BootCopy(options.boot_file_name, session.LinkHandle, reports);
  }

  int16_t exit_status = kExitFailure;
  if (options.serve) {
    platform::NotifyStatus("serving");
    const std::string first_wait_notice = options.load ? FirstWaitNotice(link, options) : "";
    exit_status = Serve(session, {.watch_error_flag = options.error != 0,
                                  .peek = &peek,
                                  .first_wait_notice = first_wait_notice.empty() ? nullptr : first_wait_notice.c_str()});
  } else if (!options.reset && !options.analyse && !options.load && !options.error) {
    if (reports.Verbose) std::printf("(no action taken)\n");
    std::fflush(stdout);
  }

  // SP.EXIT has ended the watch of a run that served.
  if (!options.serve) EndIfErrorFlagRaised(options.error != 0, session.LinkHandle, kErrorFlagRaised);
  platform::IgnoreBreak();
  CloseHostStreams();
  LinkResult r = CloseLink(session.LinkHandle);
  session.LinkHandle = -1;
  if (r != LinkResult::kSuccess) FatalError(kExitFailure, "unable to free corvanode link because\n%s", LinkMessage(r));
  runlog::RunEnded(exit_status, options.serve ? "SP.EXIT" : "nothing served");
  platform::NotifyStopping(("ended with status " + std::to_string(exit_status)).c_str());
  // Nothing after the run may reach its state.
  platform::SetLinkNotice(nullptr);
  SetFatalEnd({});
  return exit_status;
}
