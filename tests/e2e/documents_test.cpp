// The documents against the program's sources: every environment variable torvane
// reads is in its --help, its man page and README; every document of docs/ is listed in
// docs/README.md; and every report the sources can give is in docs/troubleshooting.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TORVANE_SOURCE_DIR;

// torvane's own sources: every folder of the tree but the simulator, the corvanode
// library and what only tests, benchmarks and fuzzes.
std::vector<fs::path> ProgramSources() {
  static const std::set<std::string> kNotTorvane = {"tools", "corvanode", "tests", "bench", "fuzz", "build", "cmake",
                                                    "docs", "examples", "scripts"};
  std::vector<fs::path> sources = {kSource / "main.cpp"};
  for (const fs::directory_entry& folder : fs::directory_iterator(kSource)) {
    const std::string name = folder.path().filename().string();
    if (!folder.is_directory() || name.starts_with(".") || name.starts_with("build") || kNotTorvane.contains(name)) continue;
    for (const fs::directory_entry& file : fs::recursive_directory_iterator(folder.path())) {
      const std::string extension = file.path().extension().string();
      if (extension == ".cpp" || extension == ".h") sources.push_back(file.path());
    }
  }
  return sources;
}

std::vector<std::string> Matches(const std::string& text, const std::regex& pattern, int group = 1) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.push_back((*it)[group]);
  return found;
}

// The variables a getenv call reads: its literal, or for a name held in a variable, the
// literals of the lines just above it. SP.GETENV reads the one the network program names.
std::set<std::string> VariablesRead() {
  std::set<std::string> variables;
  const std::regex literal_call(R"re(getenv\("([A-Z][A-Z0-9_]*)"\))re");
  const std::regex named_call(R"re(getenv\(([a-z_]+|session\.HostBuffer\.text)\))re");
  const std::regex name(R"re("([A-Z][A-Z0-9_]+)")re");
  for (const fs::path& file : ProgramSources()) {
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> all;
      std::istringstream in(support::Content(file.string()));
      for (std::string line; std::getline(in, line);) all.push_back(line);
      return all;
    }();
    for (size_t k = 0; k < lines.size(); ++k) {
      for (const std::string& variable : Matches(lines[k], literal_call)) variables.insert(variable);
      std::smatch call;
      if (!std::regex_search(lines[k], call, named_call) || call[1] == "session.HostBuffer.text") continue;
      size_t before = variables.size();
      for (size_t j = k >= 2 ? k - 2 : 0; j <= k; ++j)
        for (const std::string& variable : Matches(lines[j], name)) variables.insert(variable);
      EXPECT_GT(variables.size(), before) << file << ":" << k + 1 << ": getenv of a name this test cannot find";
    }
  }
  return variables;
}

TEST(Documents, EveryVariableIsInHelpManPageAndReadme) {
  const std::set<std::string> variables = VariablesRead();
  // The ones this test must find, so that a change to the search cannot lose them all.
  for (const char* known : {"CORVANODE", "TORVANE_LOG", "TORVANE_SUMMARY", "TORVANE_RECORD", "TORVANE_ROOT",
                            "TORVANE_SYSTEM", "TORVANE_LOG_TRACE", "TORVANE_LOG_DATA", "TORVANE_LOG_TIME", "SHELL"})
    EXPECT_TRUE(variables.contains(known)) << known;
  e2e::Torvane torvane({.args = {"--help"}, .link = e2e::LinkKind::kNone, .accept = false});
  const e2e::Outcome help = torvane.Wait();
  ASSERT_EQ(help.status, 0);
  const std::string man = support::Content((kSource / "docs/torvane.1").string());
  const std::string readme = support::Content((kSource / "README.md").string());
  for (const std::string& variable : variables) {
    EXPECT_NE(help.out.find(variable), std::string::npos) << variable << " is not in --help";
    EXPECT_NE(man.find(variable), std::string::npos) << variable << " is not in torvane(1)";
    EXPECT_NE(readme.find(variable), std::string::npos) << variable << " is not in README.md";
  }
}

TEST(Documents, EveryDocumentIsListed) {
  const std::string list = support::Content((kSource / "docs/README.md").string());
  for (const fs::directory_entry& file : fs::directory_iterator(kSource / "docs")) {
    const std::string name = file.path().filename().string();
    if (name == "README.md") continue;
    EXPECT_NE(list.find("(" + name + ")"), std::string::npos) << name << " is not in docs/README.md";
  }
}

// A report's text as a pattern: what printf fills in may be anything, and only its
// first line is the report's own (a second is the link's reason, listed on its own).
std::regex ReportPattern(std::string format) {
  format = format.substr(0, format.find("\\n"));
  std::string pattern;
  for (size_t k = 0; k < format.size(); ++k) {
    const char c = format[k];
    if (c == '%' && k + 1 < format.size()) {
      ++k;
      while (k < format.size() && std::string_view("0123456789.-l").find(format[k]) != std::string_view::npos) ++k;
      pattern += ".*";
    } else if (c == '\\' && k + 1 < format.size()) {
      pattern += std::string("\\") + format[++k];
    } else if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
      pattern += std::string("\\") + c;
    } else {
      pattern += c;
    }
  }
  return std::regex(pattern);
}

// Where the reports begin in the sources: a FatalError format, the first words of a
// failure or report built for one, a refusal of the recording, a line on standard error,
// a link name's fault, a notice in brackets.
TEST(Documents, EveryReportIsInTroubleshooting) {
  const std::regex kinds[] = {
      std::regex(R"re(FatalError\(\s*k[A-Za-z]+,\s*"((?:[^"\\]|\\.)*)")re"),
      std::regex(R"re(\b(?:failure|report) = (?:std::string\()?"((?:[^"\\]|\\.)*)")re"),
      std::regex(R"re(\brefuse\("((?:[^"\\]|\\.)*)"\))re"),
      std::regex(R"re(fprintf\(stderr,\s*"((?:[^"\\]|\\.)*)")re"),
      std::regex(R"re(\bFail\("((?:[^"\\]|\\.)*)")re"),
      std::regex(R"re(printf\("(\[(?:[^"\\]|\\.)*)")re"),
  };
  const std::string guide = support::Content((kSource / "docs/troubleshooting.md").string());
  int reports = 0;
  for (const fs::path& file : ProgramSources()) {
    const std::string text = support::Content(file.string());
    for (const std::regex& kind : kinds) {
      for (const std::string& format : Matches(text, kind)) {
        std::string words = format.substr(0, format.find("\\n"));
        // "%s" alone and prompts' line ends: the text is built elsewhere, or is none.
        if (words == "%s" || words.empty()) continue;
        ++reports;
        EXPECT_TRUE(std::regex_search(guide, ReportPattern(format)))
            << file.lexically_relative(kSource) << ": \"" << format << "\" is not in docs/troubleshooting.md";
      }
    }
  }
  EXPECT_GT(reports, 40);
}

}  // namespace
