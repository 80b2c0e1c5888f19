// The thin layer between the engine and MuPDF (see mupdf_layer.hpp).
//
// Every function that holds an fz_try is a plain function over plain pointers: it returns false
// when MuPDF threw, its callers read the caught message and throw a MupdfError from ordinary C++
// code. Nothing with a destructor lives in a frame that a longjmp can cross.
#include "pdf/mupdf_layer.hpp"

#include "pdf/abort_timer.hpp"
#include "pdf/path_collector.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrik::pdf::mupdf {

namespace {

// ---- The allocator with a ceiling ------------------------------------------------------------

// Each block carries its size in front of it, so that frees and reallocations keep the count.
constexpr std::size_t HEADER = alignof(std::max_align_t);

std::size_t room_left(const AllocationBudget& budget) {
  return budget.in_use >= budget.ceiling ? 0 : budget.ceiling - budget.in_use;
}

void* budget_malloc(void* user, std::size_t size) {
  auto* budget = static_cast<AllocationBudget*>(user);
  if (size > room_left(*budget)) return nullptr;  // MuPDF empties its caches and retries
  auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->in_use += size;
  budget->peak = std::max(budget->peak, budget->in_use);
  return block + HEADER;
}

void budget_free(void* user, void* pointer) {
  if (pointer == nullptr) return;
  auto* budget = static_cast<AllocationBudget*>(user);
  auto* block = static_cast<unsigned char*>(pointer) - HEADER;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  budget->in_use -= size;
  std::free(block);
}

void* budget_realloc(void* user, void* pointer, std::size_t size) {
  if (pointer == nullptr) return budget_malloc(user, size);
  auto* budget = static_cast<AllocationBudget*>(user);
  auto* block = static_cast<unsigned char*>(pointer) - HEADER;
  std::size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  if (size > old_size && size - old_size > room_left(*budget)) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + HEADER));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  budget->in_use = budget->in_use - old_size + size;
  budget->peak = std::max(budget->peak, budget->in_use);
  return grown + HEADER;
}

// The engine writes no log of its own: MuPDF's warnings and error notes are not printed.
void ignore_message(void*, const char*) {}

// ---- The functions that hold an fz_try --------------------------------------------------------

bool register_handlers(fz_context* ctx) {
  bool ok = true;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
  }
  fz_catch(ctx) {
    ok = false;
  }
  return ok;
}

// Opens the bytes as a PDF and reads its page count; *doc_out is set only on success.
bool open_pdf(fz_context* ctx, const char* data, std::size_t size, fz_document** doc_out,
              int* pages_out) {
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  bool ok = true;
  fz_var(stream);
  fz_var(doc);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), size);
    doc = fz_open_document_with_stream(ctx, "pdf", stream);
    if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
      fz_throw(ctx, FZ_ERROR_GENERIC, "the document is encrypted and needs a password");
    *pages_out = fz_count_pages(ctx, doc);
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, stream);
  }
  fz_catch(ctx) {
    fz_drop_document(ctx, doc);
    ok = false;
  }
  if (ok) *doc_out = doc;
  return ok;
}

// One run over the page's contents feeds the structured-text device and the path collector.
bool run_page(fz_context* ctx, fz_document* doc, int index, fz_cookie* cookie,
              std::vector<Segment>* segments, bool* overflow, fz_stext_page** text_out,
              fz_buffer** buffer_out) {
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  fz_device* text_device = nullptr;
  fz_device* device = nullptr;
  fz_buffer* buffer = nullptr;
  bool ok = true;
  fz_var(page);
  fz_var(text);
  fz_var(text_device);
  fz_var(device);
  fz_var(buffer);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    text = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
    text_device = fz_new_stext_device(ctx, text, nullptr);
    device = new_path_collector(ctx, text_device, segments, overflow);
    fz_run_page_contents(ctx, page, device, fz_identity, cookie);
    fz_close_device(ctx, device);
    fz_close_device(ctx, text_device);
    buffer = fz_new_buffer_from_stext_page(ctx, text);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_device(ctx, text_device);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, buffer);
    fz_drop_stext_page(ctx, text);
    ok = false;
  }
  if (ok) {
    *text_out = text;
    *buffer_out = buffer;
  }
  return ok;
}

// The page size is rounded out to whole pixels and may gain one on each side.
double scale_within(fz_rect bounds, double scale, std::size_t max_pixels) {
  const double width = bounds.x1 - bounds.x0;
  const double height = bounds.y1 - bounds.y0;
  auto pixels = [&](double s) { return (std::ceil(width * s) + 1) * (std::ceil(height * s) + 1); };
  if (pixels(scale) > static_cast<double>(max_pixels))
    scale *= std::sqrt(static_cast<double>(max_pixels) / pixels(scale));
  while (scale > 0 && pixels(scale) > static_cast<double>(max_pixels)) scale *= 0.99;
  return scale;
}

bool render_page(fz_context* ctx, fz_document* doc, int index, double dpi, std::size_t max_pixels,
                 fz_pixmap** pixmap_out, double* dpi_out) {
  fz_page* page = nullptr;
  fz_pixmap* pixmap = nullptr;
  bool ok = true;
  fz_var(page);
  fz_var(pixmap);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    if (!(bounds.x1 - bounds.x0 >= 1 && bounds.y1 - bounds.y0 >= 1))
      fz_throw(ctx, FZ_ERROR_GENERIC, "the page has no area to render");
    const double scale = scale_within(bounds, dpi / 72.0, max_pixels);
    if (!(scale > 0)) fz_throw(ctx, FZ_ERROR_GENERIC, "the page is too large to render");
    *dpi_out = scale * 72.0;
    pixmap = fz_new_pixmap_from_page(ctx, page,
                                     fz_scale(static_cast<float>(scale), static_cast<float>(scale)),
                                     fz_device_gray(ctx), 0);
  }
  fz_always(ctx) {
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    ok = false;
  }
  if (ok) *pixmap_out = pixmap;
  return ok;
}

[[noreturn]] void throw_caught(fz_context* ctx) {
  const char* message = fz_caught_message(ctx);
  throw MupdfError(message != nullptr && *message != '\0' ? message : "unknown MuPDF error");
}

// Owners for what the fz_try functions hand over.
struct StextOwner {
  fz_context* ctx;
  fz_stext_page* page;
  ~StextOwner() { fz_drop_stext_page(ctx, page); }
};

struct BufferOwner {
  fz_context* ctx;
  fz_buffer* buffer;
  ~BufferOwner() { fz_drop_buffer(ctx, buffer); }
};

bool has_both_directions(const std::vector<Segment>& segments) {
  bool horizontal = false;
  bool vertical = false;
  for (const Segment& s : segments) {
    const double dx = std::fabs(s.x1 - s.x0);
    const double dy = std::fabs(s.y1 - s.y0);
    if (dy <= AXIS_TOLERANCE && dx > dy) horizontal = true;
    if (dx <= AXIS_TOLERANCE && dy > dx) vertical = true;
    if (horizontal && vertical) return true;
  }
  return false;
}

void collect_glyphs(const fz_stext_page* text, std::vector<Glyph>& glyphs) {
  int line_number = 0;
  for (const fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr;
         line = line->next, ++line_number) {
      for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        const fz_rect box = fz_rect_from_quad(ch->quad);
        glyphs.push_back({static_cast<char32_t>(ch->c), (box.x0 + box.x1) / 2,
                          (box.y0 + box.y1) / 2, line_number, line->bbox.y0, ch->origin.y});
      }
    }
  }
}

}  // namespace

// ---- Context -----------------------------------------------------------------------------------

Context::Context(std::size_t memory_ceiling)
    : budget_(std::make_unique<AllocationBudget>(AllocationBudget{memory_ceiling})) {
  const fz_alloc_context alloc{budget_.get(), budget_malloc, budget_realloc, budget_free};
  ctx_ = fz_new_context(&alloc, nullptr, STORE_SIZE);
  if (ctx_ == nullptr) throw MupdfError("cannot create a MuPDF context");
  fz_set_warning_callback(ctx_, ignore_message, nullptr);
  fz_set_error_callback(ctx_, ignore_message, nullptr);
  if (!register_handlers(ctx_)) {
    const std::string message = fz_caught_message(ctx_);
    fz_drop_context(ctx_);
    throw MupdfError(message);
  }
}

Context::~Context() {
  fz_drop_context(ctx_);
}

void Context::release_caches() {
  fz_empty_store(ctx_);
}

// ---- GrayImage ---------------------------------------------------------------------------------

GrayImage::GrayImage(fz_context* ctx, fz_pixmap* pixmap, double dpi)
    : ctx_(ctx), pixmap_(pixmap), dpi_(dpi) {}
GrayImage::~GrayImage() {
  fz_drop_pixmap(ctx_, pixmap_);
}
int GrayImage::width() const {
  return fz_pixmap_width(ctx_, pixmap_);
}
int GrayImage::height() const {
  return fz_pixmap_height(ctx_, pixmap_);
}
int GrayImage::stride() const {
  return fz_pixmap_stride(ctx_, pixmap_);
}
const unsigned char* GrayImage::samples() const {
  return fz_pixmap_samples(ctx_, pixmap_);
}

// ---- Document ----------------------------------------------------------------------------------

Document::Document(Context& context, std::shared_ptr<const std::string> bytes)
    : context_(context), bytes_(std::move(bytes)) {
  if (!open_pdf(context_.get(), bytes_->data(), bytes_->size(), &doc_, &page_count_))
    throw_caught(context_.get());
}

Document::Document(Context& context, std::string bytes)
    : Document(context, std::make_shared<const std::string>(std::move(bytes))) {}

Document::~Document() {
  fz_drop_document(context_.get(), doc_);
}

PageContent Document::read_page(int index, std::chrono::steady_clock::duration time_limit) {
  fz_context* ctx = context_.get();
  PageContent content;
  fz_stext_page* text = nullptr;
  fz_buffer* buffer = nullptr;
  fz_cookie cookie{};
  bool ran = false;
  {
    const AbortAfter timer(&cookie.abort, time_limit);
    ran = run_page(ctx, doc_, index, &cookie, &content.segments, &content.drawing_too_large, &text,
                   &buffer);
  }
  if (!ran) throw_caught(ctx);
  const StextOwner text_owner{ctx, text};
  const BufferOwner buffer_owner{ctx, buffer};
  if (cookie.abort != 0) {
    // What was read before the interpreter stopped is a part of the page: none of it is kept.
    return PageContent{{}, {}, false, {}, true};
  }

  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
  content.text.assign(reinterpret_cast<const char*>(data), size);
  // Characters are only worth copying when the drawing could hold a table.
  if (!content.drawing_too_large && has_both_directions(content.segments))
    collect_glyphs(text, content.glyphs);
  return content;
}

std::unique_ptr<GrayImage> Document::render_gray(int index, double dpi, std::size_t max_pixels) {
  fz_context* ctx = context_.get();
  fz_pixmap* pixmap = nullptr;
  double used_dpi = dpi;
  if (!render_page(ctx, doc_, index, dpi, max_pixels, &pixmap, &used_dpi)) throw_caught(ctx);
  try {
    return std::make_unique<GrayImage>(ctx, pixmap, used_dpi);
  } catch (...) {
    fz_drop_pixmap(ctx, pixmap);
    throw;
  }
}

}  // namespace tavrik::pdf::mupdf
