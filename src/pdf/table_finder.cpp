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
  TableGrid grid{{}, {}, cells.front()};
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
  return grid;
}

void append_cell_char(std::string& out, char32_t c) {
  // A cell stays one field of one row: tabs and line breaks inside it become spaces.
  if (c == U'\t' || core::is_line_break(c)) c = U' ';
  core::append_utf8(out, c);
}

std::string cell_text(const Rect& cell, const std::vector<const Glyph*>& glyphs) {
  std::vector<const Glyph*> inside;
  for (const Glyph* g : glyphs)
    if (g->cx >= cell.x0 && g->cx <= cell.x1 && g->cy >= cell.y0 && g->cy <= cell.y1)
      inside.push_back(g);
  // Lines top to bottom; the characters of a line in the text layer's order.
  std::stable_sort(inside.begin(), inside.end(), [](const Glyph* a, const Glyph* b) {
    return a->line_top != b->line_top ? a->line_top < b->line_top : a->line < b->line;
  });
  std::string text;
  std::string line;
  auto flush = [&] {
    const std::string_view trimmed = core::trim(line);
    if (!trimmed.empty()) {
      if (!text.empty()) text += ' ';
      text += trimmed;
    }
    line.clear();
  };
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (i > 0 && inside[i]->line != inside[i - 1]->line) flush();
    append_cell_char(line, inside[i]->c);
  }
  flush();
  return text;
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
    if (g.cx >= grid.bbox.x0 && g.cx <= grid.bbox.x1 && g.cy >= grid.bbox.y0 &&
        g.cy <= grid.bbox.y1)
      in_table.push_back(&g);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(grid.rows.size());
  for (const auto& row : grid.rows) {
    std::vector<std::string>& out = rows.emplace_back();
    for (const auto& cell : row)
      out.push_back(cell ? cell_text(grid.cells[*cell], in_table) : std::string());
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
