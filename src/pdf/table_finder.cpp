// Ruled tables from drawn edges and positioned characters (see table_finder.hpp).
#include "pdf/table_finder.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

namespace tavrik::pdf {

namespace {

// A horizontal edge runs from `lo` to `hi` along x at `at` = y; a vertical one from `lo` to `hi`
// along y at `at` = x.
struct Edge {
  double at, lo, hi;
};

// Moves values that lie within the tolerance of their neighbour (in sorted order) onto the mean
// of their group.
void snap(std::vector<Edge>& edges) {
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  std::size_t start = 0;
  while (start < edges.size()) {
    std::size_t end = start + 1;
    while (end < edges.size() && edges[end].at - edges[end - 1].at <= SNAP_TOLERANCE) ++end;
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += edges[i].at;
    const double mean = sum / static_cast<double>(end - start);
    for (std::size_t i = start; i < end; ++i) edges[i].at = mean;
    start = end;
  }
}

// Joins pieces of one line that overlap or leave a gap of at most the tolerance, then drops
// what is still too short to bound a cell.
std::vector<Edge> join(std::vector<Edge> edges) {
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.at != b.at ? a.at < b.at : a.lo < b.lo; });
  std::vector<Edge> joined;
  for (const Edge& e : edges) {
    if (!joined.empty() && joined.back().at == e.at && e.lo <= joined.back().hi + JOIN_TOLERANCE)
      joined.back().hi = std::max(joined.back().hi, e.hi);
    else
      joined.push_back(e);
  }
  std::erase_if(joined, [](const Edge& e) { return e.hi - e.lo < EDGE_MIN_LENGTH; });
  return joined;
}

struct Point {
  double x, y;
  std::vector<std::size_t> horizontal;  // edges through this point, ascending
  std::vector<std::size_t> vertical;
};

bool share_any(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j)
      ++i;
    else
      ++j;
  }
  return false;
}

struct Intersections {
  std::vector<Point> points;
  std::map<std::pair<double, double>, std::size_t> at;  // (x, y) -> point
  std::map<double, std::vector<std::size_t>> by_x;      // points on one vertical, top down
  std::map<double, std::vector<std::size_t>> by_y;      // points on one horizontal, left right
};

Intersections intersect(const std::vector<Edge>& horizontal, const std::vector<Edge>& vertical) {
  std::vector<std::size_t> by_position(vertical.size());
  std::iota(by_position.begin(), by_position.end(), std::size_t{0});
  std::sort(by_position.begin(), by_position.end(),
            [&](std::size_t a, std::size_t b) { return vertical[a].at < vertical[b].at; });

  Intersections result;
  for (std::size_t h = 0; h < horizontal.size(); ++h) {
    const Edge& he = horizontal[h];
    auto first =
        std::lower_bound(by_position.begin(), by_position.end(), he.lo - INTERSECTION_TOLERANCE,
                         [&](std::size_t v, double x) { return vertical[v].at < x; });
    for (auto it = first; it != by_position.end(); ++it) {
      const Edge& ve = vertical[*it];
      if (ve.at > he.hi + INTERSECTION_TOLERANCE) break;
      if (he.at < ve.lo - INTERSECTION_TOLERANCE || he.at > ve.hi + INTERSECTION_TOLERANCE)
        continue;
      auto [slot, fresh] = result.at.try_emplace({ve.at, he.at}, result.points.size());
      if (fresh) {
        if (result.points.size() >= MAX_INTERSECTIONS)
          throw TableError("too many intersections to be a table");
        result.points.push_back({ve.at, he.at, {}, {}});
      }
      Point& p = result.points[slot->second];
      if (p.horizontal.empty() || p.horizontal.back() != h) p.horizontal.push_back(h);
      p.vertical.push_back(*it);
    }
  }
  for (Point& p : result.points) {
    std::sort(p.vertical.begin(), p.vertical.end());
    p.vertical.erase(std::unique(p.vertical.begin(), p.vertical.end()), p.vertical.end());
  }
  for (std::size_t i = 0; i < result.points.size(); ++i) {
    result.by_x[result.points[i].x].push_back(i);
    result.by_y[result.points[i].y].push_back(i);
  }
  for (auto& [x, list] : result.by_x)
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      return result.points[a].y < result.points[b].y;
    });
  for (auto& [y, list] : result.by_y)
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      return result.points[a].x < result.points[b].x;
    });
  return result;
}

// The smallest rectangle with this point as its top-left corner whose sides are drawn edges.
std::optional<Rect> cell_at(const Intersections& ix, std::size_t corner) {
  const Point& top_left = ix.points[corner];
  const auto& column = ix.by_x.at(top_left.x);
  const auto& row = ix.by_y.at(top_left.y);
  auto below_begin = std::upper_bound(column.begin(), column.end(), top_left.y,
                                      [&](double y, std::size_t i) { return y < ix.points[i].y; });
  auto right_begin = std::upper_bound(row.begin(), row.end(), top_left.x,
                                      [&](double x, std::size_t i) { return x < ix.points[i].x; });
  for (auto b = below_begin; b != column.end(); ++b) {
    const Point& bottom_left = ix.points[*b];
    if (!share_any(top_left.vertical, bottom_left.vertical)) continue;
    for (auto r = right_begin; r != row.end(); ++r) {
      const Point& top_right = ix.points[*r];
      if (!share_any(top_left.horizontal, top_right.horizontal)) continue;
      auto found = ix.at.find({top_right.x, bottom_left.y});
      if (found == ix.at.end()) continue;
      const Point& bottom_right = ix.points[found->second];
      if (share_any(bottom_right.vertical, top_right.vertical) &&
          share_any(bottom_right.horizontal, bottom_left.horizontal))
        return Rect{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
    }
  }
  return std::nullopt;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

TableGrid make_grid(std::vector<Rect> cells) {
  std::vector<double> tops;
  std::vector<double> lefts;
  TableGrid grid{{}, {}, cells.front(), {}};
  for (const Rect& c : cells) {
    tops.push_back(c.y0);
    lefts.push_back(c.x0);
    grid.bbox.x0 = std::min(grid.bbox.x0, c.x0);
    grid.bbox.y0 = std::min(grid.bbox.y0, c.y0);
    grid.bbox.x1 = std::max(grid.bbox.x1, c.x1);
    grid.bbox.y1 = std::max(grid.bbox.y1, c.y1);
  }
  std::sort(tops.begin(), tops.end());
  tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
  std::sort(lefts.begin(), lefts.end());
  lefts.erase(std::unique(lefts.begin(), lefts.end()), lefts.end());
  grid.rows.assign(tops.size(), std::vector<std::optional<std::size_t>>(lefts.size()));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto row = std::lower_bound(tops.begin(), tops.end(), cells[i].y0) - tops.begin();
    const auto col = std::lower_bound(lefts.begin(), lefts.end(), cells[i].x0) - lefts.begin();
    grid.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = i;
  }
  grid.cells = std::move(cells);
  grid.column_lefts = std::move(lefts);
  return grid;
}

void append_cell_char(std::string& out, char32_t c) {
  // A cell stays one field of one row: tabs and line breaks inside it become spaces.
  if (c == U'\t' || core::is_line_break(c)) c = U' ';
  core::append_utf8(out, c);
}

// One line of a cell's text, trimmed, with the baseline of its first character.
struct CellLine {
  double baseline;
  std::string text;
};

bool inside(const Rect& r, const Glyph& g) {
  return g.cx >= r.x0 && g.cx <= r.x1 && g.cy >= r.y0 && g.cy <= r.y1;
}

std::vector<CellLine> cell_lines(const Rect& cell, const std::vector<const Glyph*>& glyphs) {
  std::vector<const Glyph*> in_cell;
  for (const Glyph* g : glyphs)
    if (inside(cell, *g)) in_cell.push_back(g);
  // Lines top to bottom; the characters of a line in the text layer's order.
  std::stable_sort(in_cell.begin(), in_cell.end(), [](const Glyph* a, const Glyph* b) {
    return a->line_top != b->line_top ? a->line_top < b->line_top : a->line < b->line;
  });
  std::vector<CellLine> lines;
  std::string line;
  double baseline = 0;
  auto flush = [&] {
    const std::string_view trimmed = core::trim(line);
    if (!trimmed.empty()) lines.push_back({baseline, std::string(trimmed)});
    line.clear();
  };
  for (std::size_t i = 0; i < in_cell.size(); ++i) {
    if (i > 0 && in_cell[i]->line != in_cell[i - 1]->line) flush();
    if (line.empty()) baseline = in_cell[i]->baseline;
    append_cell_char(line, in_cell[i]->c);
  }
  flush();
  return lines;
}

void append_joined(std::string& field, const std::string& line) {
  if (!field.empty()) field += ' ';
  field += line;
}

// The rows one ruled row gives, from the lines of each of its positions (see table_finder.hpp).
std::vector<std::vector<std::string>> split_ruled_row(
    const std::vector<std::vector<CellLine>>& columns) {
  struct Placed {
    double baseline;
    std::size_t column;
    std::size_t line;
  };
  std::vector<Placed> placed;
  for (std::size_t c = 0; c < columns.size(); ++c)
    for (std::size_t l = 0; l < columns[c].size(); ++l)
      placed.push_back({columns[c][l].baseline, c, l});
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& a, const Placed& b) { return a.baseline < b.baseline; });

  // Lines within the tolerance of a group's first baseline stand at one height; a height with
  // lines of two or more columns begins a row, the lines at any other height join the row above.
  std::vector<std::vector<std::size_t>> row_of(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) row_of[c].resize(columns[c].size());
  std::size_t rows = 0;
  for (std::size_t i = 0; i < placed.size();) {
    std::size_t j = i;
    bool several_columns = false;
    while (j < placed.size() && placed[j].baseline - placed[i].baseline <= BASELINE_TOLERANCE) {
      several_columns = several_columns || placed[j].column != placed[i].column;
      ++j;
    }
    if (several_columns) ++rows;
    for (; i < j; ++i) row_of[placed[i].column][placed[i].line] = rows == 0 ? 0 : rows - 1;
  }

  std::vector<std::vector<std::string>> out(std::max<std::size_t>(rows, 1),
                                            std::vector<std::string>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c)
    for (std::size_t l = 0; l < columns[c].size(); ++l)
      append_joined(out[rows < 2 ? 0 : row_of[c][l]][c], columns[c][l].text);
  return out;
}

// Each position of a ruled row read as a column of its own: a cell across several columns is cut
// at their left edges, and a position that no cell covers (its rules broken or missing) gets the
// column's width over the row's height. nullopt when that changes nothing, or when a text line
// would fall into two positions (its text flows across the columns).
std::optional<std::vector<std::optional<Rect>>> positions_of_row(
    const TableGrid& grid, const std::vector<std::optional<std::size_t>>& row,
    const std::vector<const Glyph*>& glyphs) {
  const auto& lefts = grid.column_lefts;
  auto right_of = [&](std::size_t j) { return j + 1 < lefts.size() ? lefts[j + 1] : grid.bbox.x1; };
  double top = grid.bbox.y1;
  double bottom = grid.bbox.y0;
  for (const auto& cell : row)
    if (cell) {
      top = std::min(top, grid.cells[*cell].y0);
      bottom = std::max(bottom, grid.cells[*cell].y1);
    }
  auto covered_from_above = [&](std::size_t j) {
    return std::any_of(grid.cells.begin(), grid.cells.end(), [&](const Rect& c) {
      return c.x0 <= lefts[j] && lefts[j] < c.x1 && c.y0 < top && top < c.y1;
    });
  };
  std::vector<std::optional<Rect>> parts(row.size());
  bool changed = false;
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (row[j]) {
      const Rect& cell = grid.cells[*row[j]];
      parts[j] = Rect{cell.x0, cell.y0, std::min(cell.x1, right_of(j)), cell.y1};
      for (std::size_t k = j + 1; k < row.size() && !row[k] && cell.x1 > lefts[k]; ++k) {
        parts[k] = Rect{lefts[k], cell.y0, std::min(cell.x1, right_of(k)), cell.y1};
        changed = true;
      }
    } else if (!parts[j] && !covered_from_above(j)) {
      parts[j] = Rect{lefts[j], top, right_of(j), bottom};
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  std::map<int, std::size_t> part_of_line;
  for (const Glyph* g : glyphs)
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!parts[k] || !inside(*parts[k], *g)) continue;
      auto [slot, fresh] = part_of_line.try_emplace(g->line, k);
      if (!fresh && slot->second != k) return std::nullopt;
      break;
    }
  return parts;
}

std::vector<std::vector<CellLine>> lines_of(const std::vector<std::optional<Rect>>& parts,
                                            const std::vector<const Glyph*>& glyphs) {
  std::vector<std::vector<CellLine>> columns;
  columns.reserve(parts.size());
  for (const auto& part : parts)
    columns.push_back(part ? cell_lines(*part, glyphs) : std::vector<CellLine>());
  return columns;
}

}  // namespace

std::vector<TableGrid> find_table_grids(const std::vector<Segment>& segments) {
  std::vector<Edge> horizontal;
  std::vector<Edge> vertical;
  for (const Segment& s : segments) {
    const double dx = std::fabs(s.x1 - s.x0);
    const double dy = std::fabs(s.y1 - s.y0);
    if (dy <= AXIS_TOLERANCE && dx > dy)
      horizontal.push_back({(s.y0 + s.y1) / 2, std::min(s.x0, s.x1), std::max(s.x0, s.x1)});
    else if (dx <= AXIS_TOLERANCE && dy > dx)
      vertical.push_back({(s.x0 + s.x1) / 2, std::min(s.y0, s.y1), std::max(s.y0, s.y1)});
  }
  if (horizontal.empty() || vertical.empty()) return {};
  snap(horizontal);
  snap(vertical);
  horizontal = join(std::move(horizontal));
  vertical = join(std::move(vertical));
  if (horizontal.size() + vertical.size() > MAX_EDGES)
    throw TableError("too many edges to be a table");
  if (horizontal.size() < 2 || vertical.size() < 2) return {};

  const Intersections ix = intersect(horizontal, vertical);
  std::vector<Rect> cells;
  for (std::size_t i = 0; i < ix.points.size(); ++i)
    if (auto cell = cell_at(ix, i)) cells.push_back(*cell);

  // Cells that share a corner belong to one table.
  std::vector<std::size_t> parent(cells.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::map<std::pair<double, double>, std::size_t> corner_owner;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Rect& c = cells[i];
    for (auto corner : {std::pair{c.x0, c.y0}, std::pair{c.x1, c.y0}, std::pair{c.x0, c.y1},
                        std::pair{c.x1, c.y1}}) {
      auto [slot, fresh] = corner_owner.try_emplace(corner, i);
      if (!fresh) parent[find_root(parent, i)] = find_root(parent, slot->second);
    }
  }
  std::map<std::size_t, std::vector<Rect>> groups;
  for (std::size_t i = 0; i < cells.size(); ++i) groups[find_root(parent, i)].push_back(cells[i]);

  std::vector<TableGrid> tables;
  for (auto& [root, group] : groups)
    if (group.size() > 1) tables.push_back(make_grid(std::move(group)));
  std::stable_sort(tables.begin(), tables.end(), [](const TableGrid& a, const TableGrid& b) {
    return a.bbox.y0 != b.bbox.y0 ? a.bbox.y0 < b.bbox.y0 : a.bbox.x0 < b.bbox.x0;
  });
  return tables;
}

std::vector<std::vector<std::string>> read_table(const TableGrid& grid,
                                                 const std::vector<Glyph>& glyphs) {
  std::vector<const Glyph*> in_table;
  for (const Glyph& g : glyphs)
    if (inside(grid.bbox, g)) in_table.push_back(&g);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(grid.rows.size());
  for (const auto& row : grid.rows) {
    std::vector<std::optional<Rect>> cells(row.size());
    for (std::size_t j = 0; j < row.size(); ++j)
      if (row[j]) cells[j] = grid.cells[*row[j]];
    std::vector<std::vector<std::string>> split = split_ruled_row(lines_of(cells, in_table));
    if (split.size() == 1) {
      if (auto parts = positions_of_row(grid, row, in_table)) {
        auto per_column = split_ruled_row(lines_of(*parts, in_table));
        if (per_column.size() > 1) split = std::move(per_column);
      }
    }
    for (auto& r : split) rows.push_back(std::move(r));
  }
  return rows;
}

std::string tables_text(const std::vector<Segment>& segments, const std::vector<Glyph>& glyphs) {
  std::vector<TableGrid> grids;
  try {
    grids = find_table_grids(segments);
  } catch (const std::exception&) {
    return {};
  }
  std::string text;
  for (const TableGrid& grid : grids) {
    std::string table;
    try {
      for (const auto& row : read_table(grid, glyphs)) {
        if (!table.empty()) table += '\n';
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i > 0) table += '\t';
          table += row[i];
        }
      }
    } catch (const std::exception&) {
      break;  // the tables completed so far stay
    }
    if (!text.empty()) text += '\n';
    text += table;
  }
  return text;
}

}  // namespace tavrik::pdf
