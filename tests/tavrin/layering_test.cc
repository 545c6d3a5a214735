// The units of tavrin/src (a unit is a name's .h and .cc together) include one another
// without a circle, so every include runs downward: a unit that the node uses never reaches
// back into the node, nor into another unit that uses it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Graph = std::map<std::string, std::set<std::string>>;

// The unit named by an `#include "tavrin/src/<unit>.h"` line, or nothing.
std::optional<std::string> included_unit(const std::string& line) {
  constexpr std::string_view kSpace = " \t";
  std::string_view rest(line);
  // On an empty or all-blank rest the search gives npos; the min turns that into the remaining
  // length, since removing more than the view holds is undefined.
  auto skip_space = [&] { rest.remove_prefix(std::min(rest.find_first_not_of(kSpace), rest.size())); };
  // Consumes the word only when the rest begins with it, so a failed match leaves the position
  // unchanged.
  auto take = [&](std::string_view word) {
    if (rest.substr(0, word.size()) != word) return false;
    rest.remove_prefix(word.size());
    return true;
  };
  skip_space();
  if (!take("#")) return std::nullopt;
  skip_space();
  if (!take("include")) return std::nullopt;
  // The length before the blanks tells whether there were any. For "#includes" the rest starts
  // with "s", nothing is skipped and the line is refused; an include with no blank before the
  // quote is refused as well.
  const std::size_t before = rest.size();
  skip_space();
  if (rest.size() == before || !take("\"tavrin/src/")) return std::nullopt;
  const std::size_t end = rest.find(".h\"");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  const std::string_view unit = rest.substr(0, end);
  // Only letters, digits and underscores pass, so "sub/pool" is refused for its slash.
  const bool word = std::all_of(unit.begin(), unit.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return word ? std::optional<std::string>(unit) : std::nullopt;
}

// Unit -> the units of tavrin/src that its files include (itself left out).
Graph include_graph(const std::filesystem::path& dir) {
  Graph graph;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    const std::string unit = entry.path().stem().string();
    // Enters the unit even if it includes nothing, so that it is a key of the graph. A .h and a
    // .cc with the same stem share this entry.
    graph[unit];
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // A unit's .cc normally includes its own .h; kept as an edge, that would count as a circle
      // of one.
      if (auto included = included_unit(line); included && *included != unit) graph[unit].insert(*included);
    }
  }
  return graph;
}

// A circle of `graph` as "a -> b -> a", or nothing.
std::optional<std::string> find_circle(const Graph& graph) {
  // Open units are on the current path, Done units are fully explored, and a unit without a mark
  // has not been reached.
  enum class Mark { Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::optional<std::string> found;
  // A lambda cannot name itself, so it receives itself as a parameter in order to recurse.
  auto visit = [&](auto&& self, const std::string& unit) -> void {
    marks[unit] = Mark::Open;
    path.push_back(unit);
    if (auto it = graph.find(unit); it != graph.end()) {
      for (const std::string& next : it->second) {
        if (found) return;
        auto mark = marks.find(next);
        if (mark == marks.end()) {
          self(self, next);
        } else if (mark->second == Mark::Open) {
          std::string text;
          // The text starts at the repeated unit, not at the start of the path: with lib, node,
          // peer, nic on the path and nic including peer, it is "peer -> nic -> peer".
          for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p) text += *p + " -> ";
          found = text + next;
        }
      }
    }
    path.pop_back();
    // Done instead of unmarked: in a diamond, buffer is met a second time through another unit,
    // and that is neither a circle nor a reason to walk it again.
    marks[unit] = Mark::Done;
  };
  // Each unmarked unit serves as a start, because one start need not reach the whole graph. The
  // map is sorted, so the same graph gives the same text.
  for (const auto& [unit, _] : graph) {
    if (!found && !marks.count(unit)) visit(visit, unit);
  }
  return found;
}

TEST(Layering, CirclesAreFound) {
  struct Case {
    const char* what;
    Graph graph;
    bool circle;
  };
  const Case cases[] = {
      {"a chain", {{"node", {"pool"}}, {"pool", {"buffer"}}, {"buffer", {}}}, false},
      {"a diamond", {{"node", {"pool", "buffer"}}, {"pool", {"buffer"}}, {"buffer", {}}}, false},
      {"two units", {{"node", {"pool"}}, {"pool", {"node"}}}, true},
      {"three units", {{"node", {"pool"}}, {"pool", {"buffer"}}, {"buffer", {"node"}}}, true},
      {"below a clean unit", {{"lib", {"node"}}, {"node", {"peer"}}, {"peer", {"nic"}}, {"nic", {"peer"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_circle(c.graph).has_value(), c.circle);
  }
  EXPECT_EQ(find_circle({{"node", {"pool"}}, {"pool", {"node"}}}), "node -> pool -> node");
}

TEST(Layering, IncludeLinesNameTheirUnit) {
  struct Case {
    const char* line;
    std::optional<std::string> unit;
  };
  const Case cases[] = {
      {R"(#include "tavrin/src/pool.h")", "pool"},
      {" #  include\t\"tavrin/src/nic_config.h\" // why", "nic_config"},
      {R"(#include "morvane-core/src/log.h")", std::nullopt},
      {R"(#include <tavrin/src/pool.h>)", std::nullopt},
      {R"(// #include "tavrin/src/pool.h")", std::nullopt},
      {R"(#includes "tavrin/src/pool.h")", std::nullopt},
      {R"(#include "tavrin/src/sub/pool.h")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(included_unit(c.line), c.unit);
  }
}

TEST(Layering, LibraryUnitsIncludeEachOtherWithoutACircle) {
  const std::filesystem::path dir = std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / ".." / "tavrin" / "src";
  const Graph graph = include_graph(dir);
  // An empty or misread directory would have no circle and pass unnoticed, so known units must be
  // present first; the at() below also relies on this.
  ASSERT_TRUE(graph.count("node") && graph.count("pool") && graph.count("buffer")) << dir;
  EXPECT_TRUE(graph.at("node").count("pool")) << "the reading of includes found nothing";
  EXPECT_EQ(find_circle(graph), std::nullopt);
}

}  // namespace
