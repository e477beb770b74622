// The simulator's script checker on arbitrary text. It either accepts the script, its
// statements in line order within the text, or refuses it with a ScriptError that
// names a line of the text and says what is wrong there; nothing else may escape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/sim/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every line counts, the last one too when no line end closes it.
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) +
                    (text.empty() || text.back() == '\n' ? 0 : 1);
  try {
    int previous = 0;
    for (const sim::Statement& statement : sim::ParseScript(text)) {
      if (statement.line <= previous || statement.line > lines || statement.source.empty()) std::abort();
      previous = statement.line;
    }
  } catch (const sim::ScriptError& error) {
    if (error.line() < 1 || error.line() > lines || error.message().empty()) std::abort();
    // The message may quote the byte that stopped it, a NUL too, so only its start is
    // compared.
    if (!std::string_view(error.what()).starts_with("line " + std::to_string(error.line()) + ": ")) std::abort();
  }
  return 0;
}
