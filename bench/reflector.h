// The limit that torvane is measured against: a process that connects to the same
// corvanode side over the same kind of socket and does the same host work (fopen,
// fwrite, fread, fclose on the same files), but with nothing between the socket and
// that work: no adapter registers, no framing checks, no trace tests, no time-outs.
#pragma once

namespace bench {

// Runs the reflector as the child process "torvane_bench reflect LINK [boot FILE |
// ping WORDS]": connects to LINK, streams the boot file or runs the word ping-pong
// if asked, then answers request frames until SP.EXIT. Returns the exit status.
int RunReflector(int argc, char** argv);

}  // namespace bench
