// The units of tavrin/src (a unit is a name's .h and .cc together) include one another
// without a circle, so every include runs downward: a unit that the node uses never reaches
// back into the node, nor into another unit that uses it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Graph = std::map<std::string, std::set<std::string>>;

// Unit -> the units of tavrin/src that its files include (itself left out).
Graph include_graph(const std::filesystem::path& dir) {
  const std::regex include_line(R"re(^\s*#\s*include\s+"tavrin/src/([A-Za-z0-9_]+)\.h")re");
  Graph graph;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    const std::string unit = entry.path().stem().string();
    graph[unit];
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, include_line) && m[1] != unit) graph[unit].insert(m[1]);
    }
  }
  return graph;
}

// A circle of `graph` as "a -> b -> a", or nothing.
std::optional<std::string> find_circle(const Graph& graph) {
  enum class Mark { Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::optional<std::string> found;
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
          for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p) text += *p + " -> ";
          found = text + next;
        }
      }
    }
    path.pop_back();
    marks[unit] = Mark::Done;
  };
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

TEST(Layering, LibraryUnitsIncludeEachOtherWithoutACircle) {
  const std::filesystem::path dir = std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / ".." / "tavrin" / "src";
  const Graph graph = include_graph(dir);
  ASSERT_TRUE(graph.count("node") && graph.count("pool") && graph.count("buffer")) << dir;
  EXPECT_TRUE(graph.at("node").count("pool")) << "the reading of includes found nothing";
  EXPECT_EQ(find_circle(graph), std::nullopt);
}

}  // namespace
