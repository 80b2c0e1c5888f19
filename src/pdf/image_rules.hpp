// The rules of a scanned page, found on its image: a scan has no drawn paths, so the horizontal
// and vertical rules that make its tables are found by morphology (Leptonica): the dark pixels
// are opened with a line MIN_RULE_INCHES long, which keeps only runs at least that long in that
// direction, and each run left that is thin (at most MAX_RULE_INCHES across) becomes one edge.
// Letters are shorter than that and photographs are thicker.
//
// Coordinates are the image's pixels, y growing downwards. Pure functions; safe on any thread;
// throw std::bad_alloc.
#pragma once

#include "pdf/table_finder.hpp"

#include <vector>

namespace tavrik::pdf {

inline constexpr double MIN_RULE_INCHES = 0.12;
inline constexpr double MAX_RULE_INCHES = 0.04;
// Below this grey level (0 black, 255 white) a pixel is dark.
inline constexpr int DARK_BELOW = 128;

// The rules on an 8-bit grey image with `stride` bytes per row, scanned at `dpi`.
std::vector<Segment> image_rules(const unsigned char* gray, int width, int height, int stride,
                                 double dpi);

// Drops the characters whose centre lies within `tolerance` of a rule: OCR reads a vertical rule
// as "|" or "l", which would otherwise stand in the cells beside it.
void drop_rule_glyphs(std::vector<Glyph>& glyphs, const std::vector<Segment>& rules,
                      double tolerance);

}  // namespace tavrik::pdf
