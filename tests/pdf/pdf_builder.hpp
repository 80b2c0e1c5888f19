// Writes small PDFs for the cases that need a hostile or exact document made on the spot (a
// decompression bomb, a page of absurd size, thousands of pages): numbered objects, a correct
// cross-reference table, Helvetica (one of the fonts every PDF reader has) for text.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::test {

class PdfBuilder {
 public:
  // Reserves an object number; fill it with set().
  int reserve() {
    objects_.emplace_back();
    return static_cast<int>(objects_.size());
  }
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  void set(int id, std::string body) {
    objects_[static_cast<std::size_t>(id - 1)] = std::move(body);
  }
  static std::string stream(const std::string& dict_entries, const std::string& data) {
    return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream";
  }
  std::string finish(int catalog) const {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " +
           std::to_string(catalog) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

struct PageSpec {
  std::string media_box = "0 0 595 842";
  std::string content;         // the page's content stream
  std::string xobjects;        // entries of /XObject in the resources, e.g. "/Im0 5 0 R"
  std::string stream_entries;  // of the content stream's dictionary, e.g. "/Filter /FlateDecode"
};

// A PDF of the given pages; `extra` objects are added first (numbered from 1), so pages can
// name them in `xobjects`.
inline std::string make_pdf(const std::vector<PageSpec>& pages,
                            const std::vector<std::string>& extra = {}) {
  PdfBuilder pdf;
  for (const std::string& body : extra) pdf.add(body);
  const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int tree = pdf.reserve();
  std::string kids;
  for (const PageSpec& page : pages) {
    const int content = pdf.add(PdfBuilder::stream(page.stream_entries, page.content));
    const int id = pdf.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [" +
                           page.media_box + "] /Contents " + std::to_string(content) +
                           " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                           " 0 R >> /XObject << " + page.xobjects + " >> >> >>");
    kids += std::to_string(id) + " 0 R ";
  }
  pdf.set(tree,
          "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  const int catalog = pdf.add("<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  return pdf.finish(catalog);
}

inline std::string text_content(const std::string& text, int x = 72, int y = 720) {
  return "BT /F1 12 Tf " + std::to_string(x) + " " + std::to_string(y) + " Td (" + text + ") Tj ET";
}

// `size` bytes of `pattern` repeated (its length must divide 1 MiB), deflated: about a
// thousandth of their size.
inline std::string deflated_repeat(const std::string& pattern, std::size_t size) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<unsigned char> zeros(1 << 20);
  for (std::size_t i = 0; i < zeros.size(); ++i)
    zeros[i] = static_cast<unsigned char>(pattern[i % pattern.size()]);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t chunk = std::min(left, zeros.size());
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(chunk);
    left -= chunk;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

inline std::string deflated_zeros(std::size_t size) {
  return deflated_repeat(std::string(1, '\0'), size);
}

// Three pages: a line of text, a content stream that inflates to `size` bytes of "q Q\n"
// (operators that draw nothing, so that no device sees them), and another line of text.
inline std::string content_bomb_pdf(std::size_t size) {
  return make_pdf({{"0 0 595 842", text_content("Before the bomb"), ""},
                   {"0 0 595 842", deflated_repeat("q Q\n", size), "", "/Filter /FlateDecode"},
                   {"0 0 595 842", text_content("After the bomb"), ""}});
}

// One page of text in a TrueType font whose embedded font file is `size` zero bytes, deflated:
// about a thousandth of that on disk, and a reader that takes the font file whole (as font
// files are taken) must hold all of it.
inline std::string font_bomb_pdf(std::size_t size, const std::string& text) {
  const std::string font_file = PdfBuilder::stream("/Filter /FlateDecode", deflated_zeros(size));
  std::string widths;
  for (int c = 32; c <= 126; ++c) widths += "500 ";
  const std::string descriptor =
      "<< /Type /FontDescriptor /FontName /Bomb /Flags 32 /FontBBox [0 0 1000 1000] "
      "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 1 0 R >>";
  const std::string font =
      "<< /Type /Font /Subtype /TrueType /BaseFont /Bomb /FirstChar 32 /LastChar 126 /Widths [" +
      widths + "] /Encoding /WinAnsiEncoding /FontDescriptor 2 0 R >>";
  PdfBuilder pdf;
  pdf.add(font_file);
  pdf.add(descriptor);
  pdf.add(font);
  const int content =
      pdf.add(PdfBuilder::stream("", "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET"));
  const int tree = pdf.reserve();
  const int page = pdf.add("<< /Type /Page /Parent " + std::to_string(tree) +
                           " 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(content) +
                           " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
  pdf.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return pdf.finish(pdf.add("<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>"));
}

}  // namespace tavrik::test
