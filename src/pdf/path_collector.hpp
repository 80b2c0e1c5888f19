// A MuPDF device that passes every call on to another device and keeps, on the way, the straight
// horizontal and vertical pieces of the paths drawn (stroked or filled), in page space: the edges
// the table finder works from. Put in front of the structured-text device, it lets one run over
// a page's contents give both its text and its drawing.
//
// Thread: the thread of its fz_context. The callbacks let no C++ exception out (a vector that
// cannot grow marks the drawing as too large instead) and hold no C++ objects while MuPDF may
// throw through them.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
}

#include "pdf/table_finder.hpp"

#include <vector>

namespace tavrik::pdf::mupdf {

// Past this many pieces the page is vector art, not a ruled table: *overflow is set and no more
// pieces are kept.
inline constexpr std::size_t MAX_SEGMENTS = 100000;

// A device that forwards to `target` and appends to *segments. Both pointers must outlive it.
// Throws as MuPDF does (call inside fz_try).
fz_device* new_path_collector(fz_context* ctx, fz_device* target, std::vector<Segment>* segments,
                              bool* overflow);

}  // namespace tavrik::pdf::mupdf
