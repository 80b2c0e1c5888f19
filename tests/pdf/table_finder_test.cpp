// The table finder on drawn edges and characters given directly: grids, merged cells, snapping
// and joining of imprecise rules, and drawings that are not tables.
#include "pdf/table_finder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrik::pdf;

namespace {

using Rows = std::vector<std::vector<std::string>>;

void hline(std::vector<Segment>& s, double y, double x0, double x1) {
  s.push_back({x0, y, x1, y});
}
void vline(std::vector<Segment>& s, double x, double y0, double y1) {
  s.push_back({x, y0, x, y1});
}

// The characters of a word on one line, 6 points apart, starting at (x, y) as centre.
void word(std::vector<Glyph>& g, const std::u32string& text, double x, double y, int line) {
  for (char32_t c : text) {
    g.push_back({c, x, y, line, y - 5, y + 3});
    x += 6;
  }
}

Rows read_all(const std::vector<Segment>& segments, const std::vector<Glyph>& glyphs) {
  Rows all;
  for (const TableGrid& grid : find_table_grids(segments))
    for (auto& row : read_table(grid, glyphs)) all.push_back(row);
  return all;
}

TEST(TableFinder, ReadsATwoByThreeGridCellByCell) {
  std::vector<Segment> s;
  for (double y : {100.0, 130.0, 160.0}) hline(s, y, 72, 432);
  for (double x : {72.0, 192.0, 312.0, 432.0}) vline(s, x, 100, 160);
  std::vector<Glyph> g;
  int line = 0;
  const char32_t* cells[] = {U"a", U"b", U"c", U"d", U"e", U"f"};
  for (int i = 0; i < 6; ++i) word(g, cells[i], 80 + (i % 3) * 120, 115 + (i / 3) * 30, line++);
  word(g, U"outside", 80, 200, line++);  // below the table: in no cell

  EXPECT_EQ(read_all(s, g), (Rows{{"a", "b", "c"}, {"d", "e", "f"}}));
  EXPECT_EQ(tables_text(s, g), "a\tb\tc\nd\te\tf");
}

TEST(TableFinder, AMergedCellLeavesEmptyPositions) {
  // Row 1: one cell across the first two columns, then "C" in a cell down both rows; row 2:
  // "d" and "e", and no cell of its own in the third column.
  std::vector<Segment> s;
  hline(s, 100, 0, 300);
  hline(s, 130, 0, 200);  // stops before the last column: its cell spans both rows
  hline(s, 160, 0, 300);
  vline(s, 0, 100, 160);
  vline(s, 100, 130, 160);  // no line between the first two columns in row 1
  vline(s, 200, 100, 160);
  vline(s, 300, 100, 160);
  std::vector<Glyph> g;
  word(g, U"AB", 40, 115, 0);
  word(g, U"C", 250, 130, 1);
  word(g, U"d", 50, 145, 2);
  word(g, U"e", 150, 145, 3);
  EXPECT_EQ(read_all(s, g), (Rows{{"AB", "", "C"}, {"d", "e", ""}}));
  EXPECT_EQ(tables_text(s, g), "AB\t\tC\nd\te\t");
}

TEST(TableFinder, SnapsAndJoinsImpreciseRules) {
  std::vector<Segment> s;
  // Rules drawn in pieces with small gaps, doubled rules 2 points apart, and slightly tilted or
  // overshooting lines: all one grid of 2 x 2.
  hline(s, 100, 0, 48);
  hline(s, 100, 50, 100);
  hline(s, 102, 0, 100);
  hline(s, 150.5, -2, 101);
  s.push_back({0, 200, 100, 200.6});
  vline(s, 0, 100, 200);
  vline(s, 50, 99, 150);
  vline(s, 51.5, 150, 201);
  vline(s, 100, 100, 200);
  vline(s, 102, 100, 200);
  std::vector<Glyph> g;
  word(g, U"p", 20, 125, 0);
  word(g, U"q", 70, 125, 1);
  word(g, U"r", 20, 175, 2);
  word(g, U"s", 70, 175, 3);
  EXPECT_EQ(read_all(s, g), (Rows{{"p", "q"}, {"r", "s"}}));
}

TEST(TableFinder, CellLinesJoinWithASpaceInReadingOrder) {
  std::vector<Segment> s;
  for (double y : {0.0, 60.0, 120.0}) hline(s, y, 0, 200);
  for (double x : {0.0, 200.0}) vline(s, x, 0, 120);
  std::vector<Glyph> g;
  // The text layer gives the second line first; a tab inside a cell becomes a space.
  word(g, U"line two", 10, 35, 0);
  word(g, U" line\tone ", 10, 15, 1);
  word(g, U"x", 10, 90, 2);
  EXPECT_EQ(tables_text(s, g), "line one line two\nx");
}

TEST(TableFinder, ARowRuledOnlyBetweenColumnsSplitsAtTheLinesThatLineUp) {
  // A ruled head, then one tall cell per column. Lines of two or more columns at one height
  // (baselines 1.5 points apart still count) begin a row; a line alone in its column continues
  // the row above; a column without a line at a row's height leaves that field empty.
  std::vector<Segment> s;
  for (double y : {0.0, 20.0, 120.0}) hline(s, y, 0, 300);
  for (double x : {0.0, 100.0, 200.0, 300.0}) vline(s, x, 0, 120);
  std::vector<Glyph> g;
  int line = 0;
  word(g, U"Name", 10, 10, line++);
  word(g, U"Default", 110, 10, line++);
  word(g, U"Use", 210, 10, line++);
  word(g, U"width", 10, 30, line++);
  word(g, U".75", 110, 31.5, line++);
  word(g, U"in inches", 210, 30, line++);
  word(g, U"group", 10, 42, line++);
  word(g, U"name of the", 210, 42, line++);
  word(g, U"node's group", 210, 54, line++);  // wrapped
  word(g, U"z", 10, 66, line++);
  word(g, U"0.0", 110, 66, line++);
  word(g, U"depth", 210, 66, line++);
  EXPECT_EQ(read_all(s, g), (Rows{{"Name", "Default", "Use"},
                                  {"width", ".75", "in inches"},
                                  {"group", "", "name of the node's group"},
                                  {"z", "0.0", "depth"}}));

  // Lowered to stand alone between two rows, the default continues the row above it.
  for (Glyph& c : g)
    if (c.line == 4) c.baseline = 62;
  EXPECT_EQ(read_all(s, g), (Rows{{"Name", "Default", "Use"},
                                  {"width", "", "in inches"},
                                  {"group", ".75", "name of the node's group"},
                                  {"z", "0.0", "depth"}}));
}

TEST(TableFinder, ABodyWhoseColumnRulesAreBrokenIsReadPerColumn) {
  // The rules between the columns stop under the head: the body is one cell across the three
  // columns, read column by column; a line of text that runs across the columns keeps it one
  // merged cell, as found.
  std::vector<Segment> s;
  for (double y : {0.0, 20.0, 100.0}) hline(s, y, 0, 300);
  for (double x : {0.0, 300.0}) vline(s, x, 0, 100);
  for (double x : {100.0, 200.0}) vline(s, x, 0, 20);
  std::vector<Glyph> g;
  int line = 0;
  word(g, U"H1", 10, 10, line++);
  word(g, U"H2", 110, 10, line++);
  word(g, U"H3", 210, 10, line++);
  word(g, U"a", 10, 30, line++);
  word(g, U"1", 110, 30, line++);
  word(g, U"one", 210, 30, line++);
  word(g, U"b", 10, 42, line++);
  word(g, U"two", 210, 42, line++);
  EXPECT_EQ(read_all(s, g), (Rows{{"H1", "H2", "H3"}, {"a", "1", "one"}, {"b", "", "two"}}));

  // With the first column ruled down to the bottom and the right border broken, the other two
  // columns of the body have no cell at all: they are read over the row's height.
  std::vector<Segment> broken;
  for (double y : {0.0, 20.0, 100.0}) hline(broken, y, 0, 300);
  for (double x : {0.0, 100.0}) vline(broken, x, 0, 100);
  vline(broken, 200, 0, 20);
  vline(broken, 300, 0, 50);
  vline(broken, 300, 60, 100);
  EXPECT_EQ(read_all(broken, g), (Rows{{"H1", "H2", "H3"}, {"a", "1", "one"}, {"b", "", "two"}}));

  word(g, U"a note that runs across all three columns", 10, 70, line++);
  EXPECT_EQ(read_all(s, g),
            (Rows{{"H1", "H2", "H3"},
                  {"a 1 one b two a note that runs across all three columns", "", ""}}));
}

TEST(TableFinder, DrawingsThatAreNotTables) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
  };
  std::vector<Case> cases;
  {
    Case c{"horizontal rules only", {}};
    for (double y : {50.0, 300.0, 700.0}) hline(c.segments, y, 72, 520);
    cases.push_back(c);
  }
  {
    Case c{"one framed box", {}};
    hline(c.segments, 100, 72, 300);
    hline(c.segments, 200, 72, 300);
    vline(c.segments, 72, 100, 200);
    vline(c.segments, 300, 100, 200);
    cases.push_back(c);
  }
  {
    Case c{"a cross of two lines", {}};
    hline(c.segments, 100, 0, 200);
    vline(c.segments, 100, 0, 200);
    cases.push_back(c);
  }
  {
    Case c{"two boxes apart", {}};
    for (double x0 : {0.0, 200.0}) {
      hline(c.segments, 0, x0, x0 + 100);
      hline(c.segments, 50, x0, x0 + 100);
      vline(c.segments, x0, 0, 50);
      vline(c.segments, x0 + 100, 0, 50);
    }
    cases.push_back(c);
  }
  {
    Case c{"diagonals and dots", {{0, 0, 100, 100}, {5, 5, 5.5, 5.2}, {0, 100, 100, 0}}};
    cases.push_back(c);
  }
  std::vector<Glyph> g;
  word(g, U"text", 80, 150, 0);
  for (const auto& c : cases) {
    EXPECT_TRUE(find_table_grids(c.segments).empty()) << c.name;
    EXPECT_EQ(tables_text(c.segments, g), "") << c.name;
  }
}

TEST(TableFinder, TablesComeTopToBottomAndOverlargeDrawingsAreSkipped) {
  std::vector<Segment> s;
  auto grid = [&](double top, const char32_t* a, const char32_t* b, std::vector<Glyph>& g,
                  int line) {
    hline(s, top, 0, 200);
    hline(s, top + 30, 0, 200);
    for (double x : {0.0, 100.0, 200.0}) vline(s, x, top, top + 30);
    word(g, a, 20, top + 15, line);
    word(g, b, 120, top + 15, line + 1);
  };
  std::vector<Glyph> g;
  grid(400, U"lower", U"table", g, 0);  // drawn first, lower on the page
  grid(100, U"upper", U"table", g, 2);
  EXPECT_EQ(tables_text(s, g), "upper\ttable\nlower\ttable");

  // A plot of many short crossing lines is taken to hold no table.
  std::vector<Segment> plot;
  for (int i = 0; i < 300; ++i) {
    hline(plot, i * 5.0 + 1000, 0, 1500);
    vline(plot, i * 5.0, 1000, 2500);
  }
  EXPECT_THROW(find_table_grids(plot), TableError);
  EXPECT_EQ(tables_text(plot, g), "");
}

}  // namespace
