// Link names: what each form parses to, every refusal with its reason before any
// adapter is opened, and the raw cable's registers.
#include "adapters/stream.h"
#include "wire/link_name.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/open.h"
#include "adapters/ports.h"
#include "link/link.h"
#include "tests/support/session.h"
#include "tests/support/temp_folder.h"

namespace {

using wire::LinkKind;
using wire::LinkName;
using wire::ModemLine;

// Checks each parsed field for each kind of link. The endpoint keeps its prefix but loses the
// options, the host loses its brackets, and a systemd name is stored in path. Fields that do not
// belong to a kind keep their empty or zero values.
TEST(LinkName, FormsAndOptions) {
  struct Case {
    const char* name;
    LinkKind kind;
    uint16_t base;
    std::string endpoint, path, host;
    uint16_t port;
    bool listen, raw;
    // Empty means that no wait option was given, which is not the same as wait=0.
    std::optional<int> wait;
  };
  // A port base is hexadecimal with or without "#" and "0x", so "7" is 0x7, and an empty name
  // takes the default passed to the parser. A serial link comes out raw although its name does not
  // say so.
  const Case cases[] = {
      {"", LinkKind::kCard, 0x150, "", "", "", 0, false, false, {}},
      {"#2a0", LinkKind::kCard, 0x2A0, "", "", "", 0, false, false, {}},
      {"#0x2A0", LinkKind::kCard, 0x2A0, "", "", "", 0, false, false, {}},
      {"0XfFfF", LinkKind::kCard, 0xFFFF, "", "", "", 0, false, false, {}},
      {"7", LinkKind::kCard, 0x7, "", "", "", 0, false, false, {}},
      {"unix:/run/corvanode/link0", LinkKind::kUnix, 0, "unix:/run/corvanode/link0", "/run/corvanode/link0", "", 0,
       false, false, {}},
      {"unix:/tmp/l.sock,listen,wait=10", LinkKind::kUnix, 0, "unix:/tmp/l.sock", "/tmp/l.sock", "", 0, true, false,
       10},
      {"tcp:127.0.0.1:7000,raw", LinkKind::kTcp, 0, "tcp:127.0.0.1:7000", "", "127.0.0.1", 7000, false, true, {}},
      {"tcp:[::1]:65535,listen,raw,wait=0", LinkKind::kTcp, 0, "tcp:[::1]:65535", "", "::1", 65535, true, true, 0},
      {"serial:/dev/ttyUSB0", LinkKind::kSerial, 0, "serial:/dev/ttyUSB0", "/dev/ttyUSB0", "", 0, false, true, {}},
      {"systemd:", LinkKind::kSystemd, 0, "systemd:", "", "", 0, false, false, {}},
      {"systemd:board-1.link,raw", LinkKind::kSystemd, 0, "systemd:board-1.link", "board-1.link", "", 0, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkName link;
    // Starting from a non-empty text shows that a successful parse clears the reason, so a caller
    // can reuse one string for several names.
    std::string reason = "stale";
    ASSERT_TRUE(wire::ParseLinkName(c.name, 0x150, link, reason)) << reason;
    EXPECT_EQ(reason, "");
    EXPECT_EQ(link.kind, c.kind);
    EXPECT_EQ(link.base, c.base);
    EXPECT_EQ(link.endpoint, c.endpoint);
    EXPECT_EQ(link.path, c.path);
    EXPECT_EQ(link.host, c.host);
    EXPECT_EQ(link.port, c.port);
    EXPECT_EQ(link.listen, c.listen);
    EXPECT_EQ(link.raw, c.raw);
    EXPECT_EQ(link.wait_seconds, c.wait);
  }
}

TEST(LinkName, SerialLineSettings) {
  LinkName link;
  std::string reason;
  ASSERT_TRUE(wire::ParseLinkName("serial:/dev/ttyUSB0", 0x150, link, reason));
  EXPECT_EQ(link.baud, 115200u);
  EXPECT_EQ(link.reset, ModemLine::kNone);
  EXPECT_EQ(link.error, ModemLine::kNone);
  // reset and analyse take the lines this side drives, dtr or rts, while error takes one that it
  // reads. Naming raw is allowed here even though a serial link is raw already.
  ASSERT_TRUE(wire::ParseLinkName("serial:/dev/ttyUSB0,baud=1000000,reset=dtr,analyse=rts,error=dcd,raw", 0x150,
                                      link, reason))
      << reason;
  EXPECT_EQ(link.baud, 1000000u);
  EXPECT_EQ(link.reset, ModemLine::kDtr);
  EXPECT_EQ(link.analyse, ModemLine::kRts);
  EXPECT_EQ(link.error, ModemLine::kDcd);
}

// Each name prints in the one form that parses back to what it gave: the same host,
// path, port and options, with the defaults left out.
TEST(LinkName, PrintsBackToANameOfTheSameForm) {
  struct Case {
    const char* name;
    const char* printed;
  };
  // Options print in a fixed order and numbers lose their leading zeros, so "wait=007,listen"
  // becomes "listen,wait=7". Brackets stay only where the host needs them: "a:b" has a colon, and
  // the host "[a]" would lose its own brackets on the next parse if it were printed without an
  // outer pair.
  const Case cases[] = {
      {"", "#150"},
      {"0x2A0", "#2a0"},
      {"#0", "#0"},
      {"unix:/tmp/l.sock,wait=007,listen", "unix:/tmp/l.sock,listen,wait=7"},
      {"tcp:[::1]:07000,raw", "tcp:[::1]:7000,raw"},
      {"tcp:[h]:5", "tcp:h:5"},
      {"tcp:[[a]]:5", "tcp:[[a]]:5"},
      {"tcp:a:b:5", "tcp:[a:b]:5"},
      {"serial:/dev/ttyUSB0,raw,baud=115200,error=none", "serial:/dev/ttyUSB0"},
      {"serial:/d,error=ri,analyse=rts,reset=dtr,baud=9600", "serial:/d,baud=9600,reset=dtr,analyse=rts,error=ri"},
      {"systemd:,raw", "systemd:,raw"},
      {"systemd:board", "systemd:board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkName link, again;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(c.name, 0x150, link, reason)) << reason;
    const std::string printed = wire::FormatLinkName(link);
    EXPECT_EQ(printed, c.printed);
    ASSERT_TRUE(wire::ParseLinkName(printed.c_str(), 0x150, again, reason)) << reason;
    EXPECT_EQ(again.kind, link.kind);
    EXPECT_EQ(again.base, link.base);
    EXPECT_EQ(again.host, link.host);
    EXPECT_EQ(again.path, link.path);
    EXPECT_EQ(again.port, link.port);
    // Printing the second parse must give the same text again. This also covers the fields not
    // compared above, such as listen, raw, the wait and the serial settings, because a change in
    // one of them would show in the text.
    EXPECT_EQ(wire::FormatLinkName(again), printed);
  }
}

// A command is split as a shell splits a simple command and no further: what reaches
// the program is what was written, with nothing expanded; its commas are its own.
TEST(LinkName, CommandWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  // Commas do not start options here, so ",raw" stays part of its word. Within double quotes a
  // backslash escapes a quote or another backslash, but "\n" stays two characters. A pair of empty
  // quotes makes an empty word when it stands alone and adds nothing inside x''y. Patterns,
  // variables and redirections pass through as plain text.
  const Case cases[] = {
      {"exec:qemu-system-arm -M mps2-an385 -serial stdio", {"qemu-system-arm", "-M", "mps2-an385", "-serial", "stdio"}},
      {"exec:  sim\t--stdio  ", {"sim", "--stdio"}},
      {"exec:q -chardev socket,id=c0,path=/x,raw", {"q", "-chardev", "socket,id=c0,path=/x,raw"}},
      {"exec:sh -c 'echo $HOME; exit 3'", {"sh", "-c", "echo $HOME; exit 3"}},
      {"exec:a \"b \\\" \\\\ \\n\" c", {"a", "b \" \\ \\n", "c"}},
      {"exec:a\\ b '' x''y", {"a b", "", "xy"}},
      {"exec:*.elf >out", {"*.elf", ">out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkName link;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(c.name, 0x150, link, reason)) << reason;
    EXPECT_EQ(link.kind, LinkKind::kExec);
    // A command link is raw without being told, as it has no place for options.
    EXPECT_TRUE(link.raw);
    EXPECT_EQ(link.command, c.words);
    // The name prints back exactly as written, with its double spaces, tab and quotes. Joining the
    // words again would lose them, so the original text has to be kept beside the split words.
    EXPECT_EQ(wire::FormatLinkName(link), c.name);
  }
}

// ---- refusals, through OpenLink

int adapters_opened = 0;

// Counts how often OpenLink gets as far as opening an adapter. Returning null makes an accepted
// name end as kNoHardware, so no real endpoint is touched.
std::unique_ptr<platform::Adapter> CountOpening(const LinkName&, std::string&) {
  ++adapters_opened;
  return nullptr;
}

TEST(LinkName, BadNamesAreRefusedWithTheirReasonBeforeAnyAdapterIsOpened) {
  // A Linux socket address has 108 bytes for the path, including the closing zero, so 107 is the
  // longest that fits. With its leading slash this path is 109 bytes.
  const std::string long_path(108, 'p');
  struct Case {
    std::string name;
    std::string reason;
  };
  // The ending for names that resemble nothing known. Names that look like a path get a "did you
  // mean" suggestion instead, with their options kept.
  const std::string kUse = ": use unix:PATH, tcp:HOST:PORT, serial:DEVICE, systemd:, exec:COMMAND or a hexadecimal port base";
  // The expected texts are exact, quoting the name in full and, for options, the part at fault. A
  // port base must match as a whole: "2A0xyz" is not cut down to 2A0, and "12345" has more digits
  // than a 16-bit base can hold. Prefixes and option values are case-sensitive, so "UNIX:" and
  // "DTR" are refused. An option with a value it does not take, or without one it needs, counts as
  // unknown, as "listen=1" and "wait" show.
  const Case cases[] = {
      // Neither an endpoint nor wholly a port base: a wrong port is never written.
      {"unx:/tmp/l.sock", "unknown link name \"unx:/tmp/l.sock\"" + kUse},
      {"bogus:x", "unknown link name \"bogus:x\"" + kUse},
      {"12345", "unknown link name \"12345\"" + kUse},
      {"2A0xyz", "unknown link name \"2A0xyz\"" + kUse},
      {"#", "unknown link name \"#\"" + kUse},
      {"0x", "unknown link name \"0x\"" + kUse},
      {"xyz", "unknown link name \"xyz\"" + kUse},
      {"UNIX:/x", "unknown link name \"UNIX:/x\"" + kUse},
      {"/run/board/link.sock", "unknown link name \"/run/board/link.sock\": did you mean unix:/run/board/link.sock?"},
      {"link.sock,wait=10", "unknown link name \"link.sock,wait=10\": did you mean unix:link.sock,wait=10?"},
      {"/dev/ttyUSB0", "unknown link name \"/dev/ttyUSB0\": did you mean serial:/dev/ttyUSB0?"},
      // The endpoints themselves.
      {"unix:", "bad link name \"unix:\": expected unix:PATH"},
      {"unix:,listen", "bad link name \"unix:,listen\": expected unix:PATH"},
      {"unix:/" + long_path, "socket path in link name \"unix:/" + long_path + "\" is longer than 107 bytes"},
      {"tcp:localhost", "bad link name \"tcp:localhost\": expected tcp:HOST:PORT"},
      {"tcp:localhost:", "bad link name \"tcp:localhost:\": expected tcp:HOST:PORT"},
      {"tcp::5000", "link name \"tcp::5000\" names no host"},
      {"tcp:[]:5000,listen", "link name \"tcp:[]:5000,listen\" names no host"},
      {"tcp:h:0", "port \"0\" in link name \"tcp:h:0\" is not 1 to 65535"},
      {"tcp:h:65536", "port \"65536\" in link name \"tcp:h:65536\" is not 1 to 65535"},
      {"tcp:h:80x", "port \"80x\" in link name \"tcp:h:80x\" is not 1 to 65535"},
      {"serial:", "bad link name \"serial:\": expected serial:DEVICE"},
      {"systemd:a:b", "bad link name \"systemd:a:b\": expected systemd: or systemd:NAME"},
      {"systemd:a b", "bad link name \"systemd:a b\": expected systemd: or systemd:NAME"},
      {"systemd:" + std::string(256, 'n'),
       "bad link name \"systemd:" + std::string(256, 'n') + "\": expected systemd: or systemd:NAME"},
      {"exec:", "bad link name \"exec:\": expected exec:COMMAND"},
      {"exec: \t ", "bad link name \"exec: \t \": expected exec:COMMAND"},
      {"exec:sh -c 'x", "command in link name \"exec:sh -c 'x\" has a quote that is not closed or ends in \\"},
      {"exec:a \"b", "command in link name \"exec:a \"b\" has a quote that is not closed or ends in \\"},
      {"exec:a b\\", "command in link name \"exec:a b\\\" has a quote that is not closed or ends in \\"},
      // Options: unknown, repeated, not fitting the endpoint, bad values.
      {"unix:/x,bogus", "unknown option \"bogus\" in link name \"unix:/x,bogus\""},
      {"unix:/x,", "unknown option \"\" in link name \"unix:/x,\""},
      {"unix:/x,listen=1", "unknown option \"listen=1\" in link name \"unix:/x,listen=1\""},
      {"unix:/x,wait", "unknown option \"wait\" in link name \"unix:/x,wait\""},
      {"unix:/x,listen,raw,listen", "option \"listen\" given twice in link name \"unix:/x,listen,raw,listen\""},
      {"tcp:h:1,wait=1,wait=2", "option \"wait\" given twice in link name \"tcp:h:1,wait=1,wait=2\""},
      {"tcp:h:1,baud=9600", "option \"baud\" does not fit a tcp: link in \"tcp:h:1,baud=9600\""},
      {"unix:/x,error=cts", "option \"error\" does not fit a unix: link in \"unix:/x,error=cts\""},
      {"serial:/dev/x,listen", "option \"listen\" does not fit a serial: link in \"serial:/dev/x,listen\""},
      {"serial:/dev/x,wait=3", "option \"wait\" does not fit a serial: link in \"serial:/dev/x,wait=3\""},
      {"systemd:,listen", "option \"listen\" does not fit a systemd: link in \"systemd:,listen\""},
      {"systemd:x,baud=9600", "option \"baud\" does not fit a systemd: link in \"systemd:x,baud=9600\""},
      {"unix:/x,wait=", "bad option \"wait=\" in link name \"unix:/x,wait=\": expected whole seconds, 0 to 999999"},
      {"unix:/x,wait=-1",
       "bad option \"wait=-1\" in link name \"unix:/x,wait=-1\": expected whole seconds, 0 to 999999"},
      {"serial:/d,baud=1234",
       "bad option \"baud=1234\" in link name \"serial:/d,baud=1234\": expected a serial line's rate such as 9600, "
       "115200 or 1000000"},
      {"serial:/d,reset=cts", "bad option \"reset=cts\" in link name \"serial:/d,reset=cts\": expected dtr, rts or none"},
      {"serial:/d,analyse=DTR",
       "bad option \"analyse=DTR\" in link name \"serial:/d,analyse=DTR\": expected dtr, rts or none"},
      {"serial:/d,error=dtr",
       "bad option \"error=dtr\" in link name \"serial:/d,error=dtr\": expected cts, dsr, dcd, ri or none"},
  };
  // The factory is shared by the whole process, so it must be put back before the test ends.
  platform::SetAdapterFactory(CountOpening);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that one name wrongly let through does not make the later cases fail
    // too.
    adapters_opened = 0;
    // ParseLink itself reports nothing here; the refusal and its reason come out when the parsed
    // name is opened.
    EXPECT_EQ(OpenLink(ParseLink(c.name.c_str()), support::LinkHandle()), LinkResult::kNotAvailable);
    EXPECT_EQ(adapters_opened, 0);
    // LinkMessage adds the stored reason in brackets after its usual text, so it has to be called
    // before another open replaces that reason.
    EXPECT_EQ(std::string(LinkMessage(LinkResult::kNotAvailable)), "Corvanode no longer available (" + c.reason + ")");
    EXPECT_EQ(CloseLink(1), LinkResult::kNotAvailable);  // nothing was opened
  }
  // The reason belongs to the name that was refused; a lost cable says only that.
  EXPECT_EQ(OpenLink(ParseLink("unix:/x"), support::LinkHandle()), LinkResult::kNoHardware);
  // The count was 0 after the last refused name, so this one call shows that a good name does
  // reach the factory, and that the zeros above mean something.
  EXPECT_EQ(adapters_opened, 1);
  // The accepted name has cleared the reason of the last refusal, so the plain message is back.
  EXPECT_STREQ(LinkMessage(LinkResult::kNotAvailable), "Corvanode no longer available");
  // Brings back the normal way of opening adapters. The next test depends on it, since it expects
  // errors from real sockets and devices.
  platform::SetAdapterFactory(nullptr);
}

TEST(LinkName, EndpointsThatCannotBeHadSayWhy) {
  support::TempFolder folder;
  const std::string file = folder.Path("plain");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // case tries to use it.
  std::ofstream(file) << "not a socket";
  struct Case {
    std::string name;
    std::string reason;
  };
  // Unlike the bad names above, these parse well and fail only when the endpoint is opened, so the
  // result is kNoHardware. The reason names the step, connect, listen or open, and the endpoint
  // without its options. The plain file must survive a listen: only an old socket may be replaced.
  const Case cases[] = {
      {"unix:" + file, "connect unix:" + file + ": not a socket"},
      {"unix:" + file + ",wait=5", "connect unix:" + file + ": not a socket"},  // waiting would not change it
      {"unix:" + file + ",listen", "listen unix:" + file + ": the file there is not a socket, and only a socket is replaced"},
      {"serial:" + folder.Path("ttyUSB0"), "open serial:" + folder.Path("ttyUSB0") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenLink(ParseLink(c.name.c_str()), support::LinkHandle()), LinkResult::kNoHardware);
    EXPECT_EQ(std::string(LinkMessage(LinkResult::kNoHardware)), "No link interface hardware (" + c.reason + ")");
  }
}

// Names a program builds for an endpoint of its own are what parsing their text gives.
TEST(LinkName, BuiltNamesAreTheParsedOnes) {
  struct Case {
    LinkName built;
    const char* text;
  };
  // The host "::1" is passed without brackets, so TcpLinkName has to add them to the endpoint text
  // to match what the parser stores.
  const Case cases[] = {
      {wire::UnixLinkName("/tmp/l.sock"), "unix:/tmp/l.sock"},
      {wire::TcpLinkName("::1", 7000), "tcp:[::1]:7000"},
      {wire::SerialLinkName("/dev/pts/3"), "serial:/dev/pts/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LinkName parsed;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(c.text, 0x150, parsed, reason)) << reason;
    // std::tie holds references to the fields, so both links must outlive the comparison. A field
    // added to LinkName has to be added here as well, or a difference in it goes unnoticed. The
    // command words are not compared, as none of these names is an exec link.
    const auto fields = [](const LinkName& link) {
      return std::tie(link.kind, link.base, link.endpoint, link.path, link.host, link.port, link.listen, link.raw,
                      link.wait_seconds, link.baud, link.reset, link.analyse, link.error);
    };
    EXPECT_TRUE(fields(c.built) == fields(parsed));
  }
}

// ---- the raw cable

TEST(RawCable, LinkBytesBothWaysNoLinesAndAClearErrorFlag) {
  // Both ends are non-blocking, so if a byte never arrives, recv fails at once and the test does
  // not hang.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  // From here each descriptor has one owner: peer closes ends[1], and ends[0] passes to the
  // stream.
  wire::UniqueFd peer(ends[1]);
  auto stream = platform::MakeSocketStream(wire::UniqueFd(ends[0]), false, true);

  EXPECT_TRUE(stream->OutputReady());  // no credit needed
  // Neither line change may put anything on the wire, as a raw cable has no way to tell line
  // messages from data. The recv below would count more than two bytes if one did.
  stream->SetLine(platform::kLineReset, true);
  stream->SetLine(platform::kLineAnalyse, true);
  const uint8_t out[] = {0x5A, 0x01};  // a cable's DATA type byte is just a byte here
  EXPECT_EQ(stream->Put(out, sizeof out), 2u);
  // Gives the stream its turn to move bytes before the far end looks for them; the same call is
  // needed below before Take, and again to notice the close.
  stream->Refresh();
  uint8_t got[8];
  EXPECT_EQ(::recv(peer.Get(), got, sizeof got, 0), 2);  // the two bytes, and no line messages
  EXPECT_EQ(got[0], 0x5A);
  EXPECT_EQ(got[1], 0x01);

  const uint8_t sent[] = {3, 1, 0, 7};  // what would be an ERROR message on a cable
  ASSERT_EQ(::send(peer.Get(), sent, sizeof sent, 0), 4);
  stream->Refresh();
  // All four bytes come through as data, the first one included, and the error flag stays down.
  EXPECT_EQ(stream->Take(got, sizeof got), 4u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(sent, sent + 4));
  EXPECT_FALSE(stream->ErrorRaised());

  // Closes the far end. All its bytes were taken above, so the next Refresh finds only the end of
  // the stream: there is no input left, and the link counts as lost.
  peer.Reset();
  stream->Refresh();
  EXPECT_FALSE(stream->InputReady());
  EXPECT_TRUE(stream->Lost());
}

}  // namespace
