// Rules found on a page's image: long thin runs of dark pixels in either direction, and not the
// strokes of letters or the blocks of pictures.
#include "pdf/image_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace tavrik::pdf;

namespace {

constexpr int WIDTH = 400;
constexpr int HEIGHT = 300;
constexpr double DPI = 200;  // 0.12 inch: 24 pixels

struct Image {
  std::vector<unsigned char> pixels = std::vector<unsigned char>(WIDTH * HEIGHT, 255);
  void dark(int x0, int y0, int x1, int y1) {  // inclusive
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) pixels[static_cast<std::size_t>(y * WIDTH + x)] = 20;
  }
};

TEST(ImageRules, FindsLongThinRunsOnly) {
  Image image;
  image.dark(50, 100, 350, 101);   // a horizontal rule, 2 pixels thick
  image.dark(200, 40, 201, 250);   // a vertical rule
  image.dark(20, 20, 21, 35);      // a letter's stroke, 16 pixels tall
  image.dark(300, 200, 390, 290);  // a picture
  image.dark(60, 150, 75, 150);    // a hyphen
  std::vector<Segment> rules = image_rules(image.pixels.data(), WIDTH, HEIGHT, WIDTH, DPI);
  std::sort(rules.begin(), rules.end(),
            [](const Segment& a, const Segment& b) { return a.x0 < b.x0; });
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_DOUBLE_EQ(rules[0].x0, 50);
  EXPECT_DOUBLE_EQ(rules[0].x1, 351);
  EXPECT_DOUBLE_EQ(rules[0].y0, 101);
  EXPECT_DOUBLE_EQ(rules[0].y1, 101);
  EXPECT_DOUBLE_EQ(rules[1].x0, 201);
  EXPECT_DOUBLE_EQ(rules[1].y0, 40);
  EXPECT_DOUBLE_EQ(rules[1].y1, 251);

  // Characters read on a rule go, those beside it stay.
  std::vector<Glyph> glyphs = {{U'|', 201.5, 120, 0, 115, 125},
                               {U'a', 190, 120, 0, 115, 125},
                               {U'_', 120, 100.5, 1, 95, 101}};
  drop_rule_glyphs(glyphs, rules, 2);
  ASSERT_EQ(glyphs.size(), 1u);
  EXPECT_EQ(glyphs[0].c, U'a');
}

}  // namespace
