// Lenient base64 decoding of the PDFs that editors send: the standard alphabet (+ and /), with
// anything outside it (line breaks, spaces, stray punctuation) skipped, and the first group of
// four that = signs complete ending the data; what follows it is ignored. Only a text that ends
// inside an unfinished group, or that holds a character outside ASCII, is refused.
// Pure function; safe on any thread; throws Base64Error (and std::bad_alloc).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrik::pdf {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string decode_base64_lenient(std::string_view text);

}  // namespace tavrik::pdf
