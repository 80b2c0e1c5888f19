// Ruled tables of one page, found from the lines and rectangles drawn on it and the positioned
// characters of its text, the way the common "lines" strategy of table finders works:
//   1. only horizontal and vertical pieces of drawn paths count as edges;
//   2. parallel edges closer than SNAP_TOLERANCE are moved onto one line;
//   3. collinear edges whose ends are within JOIN_TOLERANCE are joined into one;
//   4. edges shorter than EDGE_MIN_LENGTH are dropped;
//   5. a horizontal and a vertical edge that meet, or miss by at most INTERSECTION_TOLERANCE,
//      give an intersection;
//   6. each intersection is the top-left corner of at most one cell: the smallest rectangle whose
//      four corners are intersections joined by edges;
//   7. cells that share a corner form one table; a lone cell (a frame, a box around a note) is
//      not a table;
//   8. rows are the distinct tops of a table's cells, top to bottom, columns their distinct lefts,
//      left to right; a position that no cell starts at (covered by a merged cell) has no cell.
// A cell's text is the characters whose centre lies inside it, line by line from top to bottom,
// each line in the order the text layer gives; the lines of one cell are joined by a space, so
// that a cell stays one field of a tab-separated row.
//
// Tables ruled only between their columns (a ruled head, then one tall cell per column holding
// the whole body) are read as a reader reads them: a ruled row whose text lines line up across
// two or more of its columns (baselines within BASELINE_TOLERANCE) at two or more heights is
// split there into rows; a line of one column with no partner in the others continues that
// column's cell in the row above (a wrapped value). A ruled row with at most one such height
// reads as one row, so tables whose rows are ruled read as before; a ruled row whose cells wrap
// at the very same heights in several columns is split too, since nothing on the page tells the
// two apart. Where the rules between columns are broken, a body cell spans several columns or
// no cell is found at all: such a ruled row is read once more with each column a position of
// its own (a spanning cell cut at the columns' left edges, a position without a cell given the
// column's width over the row's height), and that reading is taken when it gives rows and no
// text line falls into two positions; otherwise the row reads as found.
//
// Coordinates are MuPDF's page space: points, y growing downwards.
// Pure functions; safe on any thread; throw TableError when a page's drawing is too large to be
// a table (see the limits below) and std::bad_alloc.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::pdf {

inline constexpr double SNAP_TOLERANCE = 3.0;
inline constexpr double JOIN_TOLERANCE = 3.0;
inline constexpr double EDGE_MIN_LENGTH = 3.0;
inline constexpr double INTERSECTION_TOLERANCE = 3.0;
// A segment counts as horizontal (vertical) when its ends differ by at most this in y (x).
inline constexpr double AXIS_TOLERANCE = 1.0;
// Text lines of different columns whose baselines differ by at most this stand on one row.
inline constexpr double BASELINE_TOLERANCE = 2.0;

// Limits that keep a page full of vector art (maps, plots) from costing more than its text:
// past them the page is taken to hold no ruled table.
inline constexpr std::size_t MAX_EDGES = 20000;
inline constexpr std::size_t MAX_INTERSECTIONS = 50000;

class TableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One straight piece of a drawn path, in page space.
struct Segment {
  double x0, y0, x1, y1;
};

// One character of the text layer: its centre, its baseline, and the line of the text layer it
// belongs to (lines are numbered in the text layer's order; line_top is that line's top).
struct Glyph {
  char32_t c;
  double cx, cy;
  int line;
  double line_top;
  double baseline;
};

struct Rect {
  double x0, y0, x1, y1;
};

// A table's geometry: its cells, per row, per column, the index of the cell starting there, and
// the left edge of each column.
struct TableGrid {
  std::vector<Rect> cells;
  std::vector<std::vector<std::optional<std::size_t>>> rows;
  Rect bbox;
  std::vector<double> column_lefts;
};

// The tables of a page, ordered by their top, then their left. Throws TableError past the limits.
std::vector<TableGrid> find_table_grids(const std::vector<Segment>& segments);

// The text of each position of the grid (empty where no cell starts), per row; a ruled row whose
// lines line up across columns gives one row per such line (see above).
std::vector<std::vector<std::string>> read_table(const TableGrid& grid,
                                                 const std::vector<Glyph>& glyphs);

// Tables as text: cells joined by tabs, rows by line feeds, tables by line feeds. A failure while
// reading a table keeps the tables before it and leaves out the rest.
std::string tables_text(const std::vector<Segment>& segments, const std::vector<Glyph>& glyphs);

}  // namespace tavrik::pdf
