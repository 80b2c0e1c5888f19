// The path collector device (see path_collector.hpp).
#include "pdf/path_collector.hpp"

#include <cmath>

namespace tavrik::pdf::mupdf {

namespace {

struct Collector {
  std::vector<Segment>* segments;
  bool* overflow;
};

void add_segment(Collector* collector, fz_point a, fz_point b) noexcept {
  if (*collector->overflow) return;
  const bool horizontal = std::fabs(a.y - b.y) <= AXIS_TOLERANCE;
  const bool vertical = std::fabs(a.x - b.x) <= AXIS_TOLERANCE;
  if (!horizontal && !vertical) return;
  if (collector->segments->size() >= MAX_SEGMENTS) {
    *collector->overflow = true;
    return;
  }
  try {
    collector->segments->push_back({a.x, a.y, b.x, b.y});
  } catch (...) {
    *collector->overflow = true;
  }
}

struct WalkState {
  Collector* collector;
  fz_matrix ctm;
  fz_point first;
  fz_point last;
};

WalkState* walk_state(void* arg) {
  return static_cast<WalkState*>(arg);
}

void walk_moveto(fz_context*, void* arg, float x, float y) {
  WalkState* s = walk_state(arg);
  s->first = s->last = fz_transform_point_xy(x, y, s->ctm);
}

void walk_lineto(fz_context*, void* arg, float x, float y) {
  WalkState* s = walk_state(arg);
  const fz_point p = fz_transform_point_xy(x, y, s->ctm);
  add_segment(s->collector, s->last, p);
  s->last = p;
}

void walk_curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  WalkState* s = walk_state(arg);
  s->last = fz_transform_point_xy(x3, y3, s->ctm);
}

void walk_closepath(fz_context*, void* arg) {
  WalkState* s = walk_state(arg);
  add_segment(s->collector, s->last, s->first);
  s->last = s->first;
}

void walk_quadto(fz_context*, void* arg, float, float, float x2, float y2) {
  WalkState* s = walk_state(arg);
  s->last = fz_transform_point_xy(x2, y2, s->ctm);
}

void walk_curvetov(fz_context*, void* arg, float, float, float x3, float y3) {
  WalkState* s = walk_state(arg);
  s->last = fz_transform_point_xy(x3, y3, s->ctm);
}

void walk_rectto(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  WalkState* s = walk_state(arg);
  const fz_point a = fz_transform_point_xy(x1, y1, s->ctm);
  const fz_point b = fz_transform_point_xy(x2, y1, s->ctm);
  const fz_point c = fz_transform_point_xy(x2, y2, s->ctm);
  const fz_point d = fz_transform_point_xy(x1, y2, s->ctm);
  add_segment(s->collector, a, b);
  add_segment(s->collector, b, c);
  add_segment(s->collector, c, d);
  add_segment(s->collector, d, a);
  s->first = s->last = a;
}

const fz_path_walker SEGMENT_WALKER = {walk_moveto, walk_lineto,   walk_curveto,  walk_closepath,
                                       walk_quadto, walk_curvetov, walk_curvetov, walk_rectto};

struct CollectorDevice {
  fz_device super;
  fz_device* target;
  Collector collector;
};

CollectorDevice* collector_of(fz_device* dev) {
  return reinterpret_cast<CollectorDevice*>(dev);
}

void collect(fz_context* ctx, fz_device* dev, const fz_path* path, fz_matrix ctm) {
  CollectorDevice* d = collector_of(dev);
  if (*d->collector.overflow) return;
  WalkState state{&d->collector, ctm, {0, 0}, {0, 0}};
  fz_walk_path(ctx, path, &SEGMENT_WALKER, &state);
}

void dev_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                   fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                   fz_color_params params) {
  collect(ctx, dev, path, ctm);
  fz_fill_path(ctx, collector_of(dev)->target, path, even_odd, ctm, cs, color, alpha, params);
}

void dev_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  collect(ctx, dev, path, ctm);
  fz_stroke_path(ctx, collector_of(dev)->target, path, stroke, ctm, cs, color, alpha, params);
}

void dev_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                   fz_matrix ctm, fz_rect scissor) {
  fz_clip_path(ctx, collector_of(dev)->target, path, even_odd, ctm, scissor);
}

void dev_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_path(ctx, collector_of(dev)->target, path, stroke, ctm, scissor);
}

void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  fz_fill_text(ctx, collector_of(dev)->target, text, ctm, cs, color, alpha, params);
}

void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  fz_stroke_text(ctx, collector_of(dev)->target, text, stroke, ctm, cs, color, alpha, params);
}

void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  fz_clip_text(ctx, collector_of(dev)->target, text, ctm, scissor);
}

void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_text(ctx, collector_of(dev)->target, text, stroke, ctm, scissor);
}

void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  fz_ignore_text(ctx, collector_of(dev)->target, text, ctm);
}

void dev_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  fz_fill_shade(ctx, collector_of(dev)->target, shade, ctm, alpha, params);
}

void dev_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                    fz_color_params params) {
  fz_fill_image(ctx, collector_of(dev)->target, image, ctm, alpha, params);
}

void dev_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha,
                         fz_color_params params) {
  fz_fill_image_mask(ctx, collector_of(dev)->target, image, ctm, cs, color, alpha, params);
}

void dev_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                         fz_rect scissor) {
  fz_clip_image_mask(ctx, collector_of(dev)->target, image, ctm, scissor);
}

void dev_pop_clip(fz_context* ctx, fz_device* dev) {
  fz_pop_clip(ctx, collector_of(dev)->target);
}

void dev_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params params) {
  fz_begin_mask(ctx, collector_of(dev)->target, area, luminosity, cs, bc, params);
}

void dev_end_mask(fz_context* ctx, fz_device* dev) {
  fz_end_mask(ctx, collector_of(dev)->target);
}

void dev_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                     int knockout, int blendmode, float alpha) {
  fz_begin_group(ctx, collector_of(dev)->target, area, cs, isolated, knockout, blendmode, alpha);
}

void dev_end_group(fz_context* ctx, fz_device* dev) {
  fz_end_group(ctx, collector_of(dev)->target);
}

int dev_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                   float ystep, fz_matrix ctm, int id) {
  // Tiles are drawn out each time (never taken as cached), so their paths reach the collector.
  fz_begin_tile_id(ctx, collector_of(dev)->target, area, view, xstep, ystep, ctm, id);
  return 0;
}

void dev_end_tile(fz_context* ctx, fz_device* dev) {
  fz_end_tile(ctx, collector_of(dev)->target);
}

void dev_render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  fz_render_flags(ctx, collector_of(dev)->target, set, clear);
}

void dev_set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* cs) {
  fz_set_default_colorspaces(ctx, collector_of(dev)->target, cs);
}

void dev_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  fz_begin_layer(ctx, collector_of(dev)->target, name);
}

void dev_end_layer(fz_context* ctx, fz_device* dev) {
  fz_end_layer(ctx, collector_of(dev)->target);
}

}  // namespace

fz_device* new_path_collector(fz_context* ctx, fz_device* target, std::vector<Segment>* segments,
                              bool* overflow) {
  CollectorDevice* dev = fz_new_derived_device(ctx, CollectorDevice);
  dev->target = target;
  dev->collector = {segments, overflow};
  dev->super.fill_path = dev_fill_path;
  dev->super.stroke_path = dev_stroke_path;
  dev->super.clip_path = dev_clip_path;
  dev->super.clip_stroke_path = dev_clip_stroke_path;
  dev->super.fill_text = dev_fill_text;
  dev->super.stroke_text = dev_stroke_text;
  dev->super.clip_text = dev_clip_text;
  dev->super.clip_stroke_text = dev_clip_stroke_text;
  dev->super.ignore_text = dev_ignore_text;
  dev->super.fill_shade = dev_fill_shade;
  dev->super.fill_image = dev_fill_image;
  dev->super.fill_image_mask = dev_fill_image_mask;
  dev->super.clip_image_mask = dev_clip_image_mask;
  dev->super.pop_clip = dev_pop_clip;
  dev->super.begin_mask = dev_begin_mask;
  dev->super.end_mask = dev_end_mask;
  dev->super.begin_group = dev_begin_group;
  dev->super.end_group = dev_end_group;
  dev->super.begin_tile = dev_begin_tile;
  dev->super.end_tile = dev_end_tile;
  dev->super.render_flags = dev_render_flags;
  dev->super.set_default_colorspaces = dev_set_default_colorspaces;
  dev->super.begin_layer = dev_begin_layer;
  dev->super.end_layer = dev_end_layer;
  return &dev->super;
}

}  // namespace tavrik::pdf::mupdf
