// A boot file for a run of torvane, made before it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/support/temp_folder.h"

namespace e2e {

// Boot bytes in which a byte lost, doubled or moved shows: neighbours differ, and the
// run does not repeat every 256 bytes.
inline corvanode::Bytes Pattern(size_t length) {
  corvanode::Bytes bytes(length);
  for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<uint8_t>(k * 31 + k / 251);
  return bytes;
}

// A boot file made before torvane starts. Run copies it into torvane's own folder as
// boot.bin, by a shell that then becomes torvane with the same arguments it would have
// had; path names it where it was made, for a run that names it by its path.
class BootFile {
 public:
  explicit BootFile(const corvanode::Bytes& content) {
    std::ofstream(Source(), std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
  }

  e2e::RunOptions Run(std::vector<std::string> torvane_args, e2e::RunOptions options = {}) const {
    options.program = "/bin/sh";
    options.args = {"-c", "cp -- \"$1\" boot.bin && shift && exec \"$0\" \"$@\"", TORVANE_BINARY, Source()};
    options.args.insert(options.args.end(), torvane_args.begin(), torvane_args.end());
    return options;
  }

  std::string path() const { return Source(); }

 private:
  std::string Source() const { return folder_.Path("boot.bin"); }
  support::TempFolder folder_{"torvane-boot"};
};

}  // namespace e2e
