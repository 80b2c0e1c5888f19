// Rules of a scanned page by morphology (see image_rules.hpp).
#include "pdf/image_rules.hpp"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tavrik::pdf {

namespace {

struct PixOwner {
  PIX* pix;
  ~PixOwner() { pixDestroy(&pix); }
};

struct BoxaOwner {
  BOXA* boxa;
  ~BoxaOwner() { boxaDestroy(&boxa); }
};

// The thin runs left in `opened`, as edges along their middle.
void add_runs(PIX* opened, bool horizontal, int max_thickness, std::vector<Segment>& out) {
  const BoxaOwner boxes{pixConnComp(opened, nullptr, 8)};
  if (boxes.boxa == nullptr) throw std::bad_alloc();
  for (l_int32 i = 0; i < boxaGetCount(boxes.boxa); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes.boxa, i, &x, &y, &w, &h) != 0) continue;
    if (horizontal && h <= max_thickness) {
      const double mid = y + h / 2.0;
      out.push_back({static_cast<double>(x), mid, static_cast<double>(x + w), mid});
    } else if (!horizontal && w <= max_thickness) {
      const double mid = x + w / 2.0;
      out.push_back({mid, static_cast<double>(y), mid, static_cast<double>(y + h)});
    }
  }
}

}  // namespace

std::vector<Segment> image_rules(const unsigned char* gray, int width, int height, int stride,
                                 double dpi) {
  if (gray == nullptr || width <= 0 || height <= 0 || !(dpi > 0)) return {};
  const PixOwner image{pixCreate(width, height, 8)};
  if (image.pix == nullptr) throw std::bad_alloc();
  l_uint32* data = pixGetData(image.pix);
  const l_int32 wpl = pixGetWpl(image.pix);
  for (int y = 0; y < height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    const unsigned char* row = gray + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  const PixOwner dark{pixThresholdToBinary(image.pix, DARK_BELOW)};
  if (dark.pix == nullptr) throw std::bad_alloc();
  const int length = std::max(2, static_cast<int>(std::lround(dpi * MIN_RULE_INCHES)));
  const int thickness = std::max(1, static_cast<int>(std::lround(dpi * MAX_RULE_INCHES)));
  std::vector<Segment> rules;
  const PixOwner horizontal{pixOpenBrick(nullptr, dark.pix, length, 1)};
  const PixOwner vertical{pixOpenBrick(nullptr, dark.pix, 1, length)};
  if (horizontal.pix == nullptr || vertical.pix == nullptr) throw std::bad_alloc();
  add_runs(horizontal.pix, true, thickness, rules);
  add_runs(vertical.pix, false, thickness, rules);
  return rules;
}

void drop_rule_glyphs(std::vector<Glyph>& glyphs, const std::vector<Segment>& rules,
                      double tolerance) {
  std::erase_if(glyphs, [&](const Glyph& g) {
    return std::any_of(rules.begin(), rules.end(), [&](const Segment& s) {
      const bool vertical = s.x0 == s.x1;
      if (vertical)
        return std::fabs(g.cx - s.x0) <= tolerance && g.cy >= s.y0 - tolerance &&
               g.cy <= s.y1 + tolerance;
      return std::fabs(g.cy - s.y0) <= tolerance && g.cx >= s.x0 - tolerance &&
             g.cx <= s.x1 + tolerance;
    });
  });
}

}  // namespace tavrik::pdf
