// cl100k_base token counting (see token_estimator.hpp).
//
// The text is cut into pieces by a hand-written matcher of the encoding's pre-tokenizer pattern
// (cl100k_pretokenizer.hpp); each piece that is a token counts 1, any other piece is merged by
// byte-pair encoding. Token bytes live in one open-addressing table, built once at start from
// the compiled-in token list, keyed by a polynomial hash: the hash of two adjacent parts is
// derived in O(1) from theirs, so a candidate merge costs one probe and no rehashing. Merges
// are taken lowest rank first, leftmost on ties (as the reference encoder does) from a binary
// heap with lazy deletion, so a piece of n bytes costs O(n log n), never O(n^2).
#include "context/token_estimator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "context/cl100k_pretokenizer.hpp"
#include "context/cl100k_tables.hpp"

namespace tavrik::context {

namespace {

constexpr std::uint32_t NO_RANK = 0xFFFFFFFF;
constexpr std::size_t MAX_TOKEN_BYTES = 128;
constexpr std::uint64_t HASH_BASE = 0x9E3779B97F4A7C15;

// A table slot packs where the token's bytes are and which rank it has, plus bits of its hash
// that reject most wrong candidates without touching the bytes:
// bits 0-19 offset, 20-26 length - 1, 27-43 rank, 44-63 hash tag; all ones is an empty slot.
constexpr int LENGTH_SHIFT = 20;
constexpr int RANK_SHIFT = 27;
constexpr int TAG_SHIFT = 44;
constexpr std::uint64_t OFFSET_LIMIT = std::uint64_t{1} << LENGTH_SHIFT;
constexpr std::uint64_t RANK_LIMIT = std::uint64_t{1} << (TAG_SHIFT - RANK_SHIFT);
constexpr std::uint64_t EMPTY_SLOT = ~std::uint64_t{0};
constexpr std::uint64_t KEY_MASK = (std::uint64_t{0x7F} << LENGTH_SHIFT) | (EMPTY_SLOT << TAG_SHIFT);

// Hash of a byte string: sum of (byte + 1) * HASH_BASE^(bytes after it), modulo 2^64.
std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < n; ++i) h = h * HASH_BASE + p[i] + 1;
  return h;
}

// Spreads the polynomial hash over all bits: the slot index comes from the top bits, the tag
// from the middle ones.
std::uint64_t mix(std::uint64_t h) { return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9; }

class Encoder {
 public:
  // False when the compiled-in tables do not fit the slot layout or lack a single byte.
  bool build() {
    using namespace cl100k;
    if (TOKEN_COUNT >= RANK_LIMIT || TOKEN_BYTES_SIZE >= OFFSET_LIMIT) return false;
    const int bits = std::bit_width(TOKEN_COUNT) + 1;  // load factor between 1/4 and 1/2
    shift_ = 64 - bits;
    slots_.assign(std::size_t{1} << bits, EMPTY_SLOT);
    std::uint64_t offset = 0;
    for (std::uint64_t rank = 0; rank < TOKEN_COUNT; ++rank) {
      const std::uint64_t length = TOKEN_LENGTHS_MINUS_ONE[rank] + 1u;
      if (offset + length > TOKEN_BYTES_SIZE || length > MAX_TOKEN_BYTES) return false;
      const std::uint64_t m = mix(hash_bytes(TOKEN_BYTES + offset, length));
      std::size_t i = m >> shift_;
      while (slots_[i] != EMPTY_SLOT) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = offset | (length - 1) << LENGTH_SHIFT | rank << RANK_SHIFT | tag(m);
      offset += length;
    }
    powers_[0] = 1;
    for (std::size_t k = 1; k < powers_.size(); ++k) powers_[k] = powers_[k - 1] * HASH_BASE;
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      byte_rank_[b] = find(&byte, 1, hash_bytes(&byte, 1));
      if (byte_rank_[b] == NO_RANK) return false;
    }
    return offset == TOKEN_BYTES_SIZE;
  }

  // Rank of the token spelled by p[0, n) whose hash is h, or NO_RANK.
  std::uint32_t find(const unsigned char* p, std::size_t n, std::uint64_t h) const {
    if (n > MAX_TOKEN_BYTES) return NO_RANK;
    const std::uint64_t m = mix(h);
    const std::uint64_t want = (n - 1) << LENGTH_SHIFT | tag(m);
    for (std::size_t i = m >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint64_t slot = slots_[i];
      if (slot == EMPTY_SLOT) return NO_RANK;
      if ((slot & KEY_MASK) == want &&
          std::memcmp(cl100k::TOKEN_BYTES + (slot & (OFFSET_LIMIT - 1)), p, n) == 0) {
        return static_cast<std::uint32_t>(slot >> RANK_SHIFT & (RANK_LIMIT - 1));
      }
    }
  }

  // Calls sink(rank) for each token of one piece, in order.
  template <class Sink>
  void encode_piece(const unsigned char* p, std::size_t n, Sink& sink) const {
    if (n == 1) {
      sink(byte_rank_[p[0]]);
      return;
    }
    const std::uint32_t whole = find(p, n, hash_bytes(p, n));
    if (whole != NO_RANK) {
      sink(whole);
      return;
    }
    merge(p, n, sink);
  }

 private:
  // Per-thread working memory of merge(), kept between calls to spare allocations; parts are
  // indexed by the offset of their first byte in the piece.
  struct Parts {
    std::vector<std::uint32_t> next;  // offset of the following part; 0 marks a merged-away part
    std::vector<std::uint32_t> prev;  // offset of the preceding part
    std::vector<std::uint32_t> rank;  // token of the part
    std::vector<std::uint32_t> pair;  // token that merging with the following part gives
    std::vector<std::uint64_t> hash;  // hash of the part's bytes
    std::vector<std::uint64_t> heap;  // candidate merges, pair << 32 | offset, min first
  };
  // Pieces up to this size keep their working memory for the next call.
  static constexpr std::size_t KEPT_CAPACITY = 1 << 16;

  // Bits 8-27 of the mixed hash; the slot index takes the top bits.
  static std::uint64_t tag(std::uint64_t m) { return m >> 8 << TAG_SHIFT; }

  std::uint32_t pair_rank(const unsigned char* p, std::size_t n, const Parts& parts, std::uint32_t i) const {
    const std::uint32_t j = parts.next[i];
    if (j >= n) return NO_RANK;
    const std::uint32_t end = parts.next[j];
    return find(p + i, end - i, parts.hash[i] * powers_[end - j] + parts.hash[j]);
  }

  template <class Sink>
  void merge(const unsigned char* p, std::size_t n, Sink& sink) const {
    thread_local Parts parts;
    parts.next.resize(n);
    parts.prev.resize(n);
    parts.rank.resize(n);
    parts.pair.resize(n);
    parts.hash.resize(n);
    parts.heap.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      parts.next[i] = i + 1;
      parts.prev[i] = i - 1;
      parts.rank[i] = byte_rank_[p[i]];
      parts.hash[i] = p[i] + 1u;
    }
    const auto push = [&](std::uint32_t i) {
      parts.pair[i] = pair_rank(p, n, parts, i);
      if (parts.pair[i] == NO_RANK) return;
      parts.heap.push_back(std::uint64_t{parts.pair[i]} << 32 | i);
      std::push_heap(parts.heap.begin(), parts.heap.end(), std::greater<>());
    };
    for (std::uint32_t i = 0; i < n; ++i) push(i);
    while (!parts.heap.empty()) {
      std::pop_heap(parts.heap.begin(), parts.heap.end(), std::greater<>());
      const std::uint64_t top = parts.heap.back();
      parts.heap.pop_back();
      const auto i = static_cast<std::uint32_t>(top);
      const auto merged = static_cast<std::uint32_t>(top >> 32);
      if (parts.next[i] == 0 || parts.pair[i] != merged) continue;  // stale candidate
      const std::uint32_t j = parts.next[i];
      const std::uint32_t after = parts.next[j];
      parts.hash[i] = parts.hash[i] * powers_[after - j] + parts.hash[j];
      parts.rank[i] = merged;
      parts.next[i] = after;
      parts.next[j] = 0;
      if (after < n) parts.prev[after] = i;
      push(i);
      if (i > 0) push(parts.prev[i]);
    }
    for (std::uint32_t i = 0; i < n; i = parts.next[i]) sink(parts.rank[i]);
    if (n > KEPT_CAPACITY) parts = Parts();
  }

  std::vector<std::uint64_t> slots_;
  int shift_ = 0;
  std::array<std::uint64_t, MAX_TOKEN_BYTES + 1> powers_{};
  std::array<std::uint32_t, 256> byte_rank_{};
};

// Marks an ill-formed sequence in place of a code point.
constexpr char32_t ILL_FORMED = 0x110000;

// Length of the code point or maximal ill-formed subsequence at p (p < end); cp is ILL_FORMED
// for the latter, which then ends before the first byte that cannot continue it.
std::size_t decode_lenient(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  int needed;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    cp = ILL_FORMED;
    return 1;
  }
  std::size_t length = 1;
  for (int k = 0; k < needed; ++k, ++length) {
    if (p + length == end || p[length] < low || p[length] > high) {
      cp = ILL_FORMED;
      return length;
    }
    value = value << 6 | (p[length] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  cp = value;
  return length;
}

// The text itself when it is valid UTF-8; otherwise a copy in `storage` with U+FFFD in place
// of every maximal ill-formed subsequence.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* p = begin;
  const unsigned char* copied = begin;  // bytes before this are already in storage
  while (p < end) {
    char32_t cp;
    const std::size_t length = decode_lenient(p, end, cp);
    if (cp == ILL_FORMED) {
      storage.append(reinterpret_cast<const char*>(copied), p - copied);
      storage.append("\xEF\xBF\xBD");
      copied = p + length;
    }
    p += length;
  }
  if (copied == begin) return text;
  storage.append(reinterpret_cast<const char*>(copied), end - copied);
  return storage;
}

template <class Sink>
void encode_text(const Encoder& encoder, std::string_view text, Sink& sink) {
  std::string storage;
  const std::string_view valid = valid_utf8(text, storage);
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const std::size_t n = valid.size();
  for (std::size_t start = 0; start < n;) {
    const std::size_t end = cl100k::piece_end(p, n, start);
    encoder.encode_piece(p + start, end - start, sink);
    start = end;
  }
}

std::atomic<const Encoder*> g_encoder{nullptr};

}  // namespace

void init_token_encoder() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      auto encoder = std::make_unique<Encoder>();
      if (!encoder->build()) return;
      // The encoder lives as long as the process; counting threads may read it at any time.
      g_encoder.store(encoder.release(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
      // Leaves the fallback in force.
    }
  });
}

bool token_encoder_ready() { return g_encoder.load(std::memory_order_acquire) != nullptr; }

std::int64_t estimate_tokens(std::string_view utf8_text) {
  const Encoder* encoder = g_encoder.load(std::memory_order_acquire);
  if (encoder == nullptr) return estimate_tokens_from_length(utf8_text);
  try {
    std::int64_t count = 0;
    auto sink = [&count](std::uint32_t) { ++count; };
    encode_text(*encoder, utf8_text, sink);
    return std::max<std::int64_t>(count, 1);
  } catch (const std::bad_alloc&) {
    return estimate_tokens_from_length(utf8_text);
  }
}

std::int64_t estimate_tokens_from_length(std::string_view utf8_text) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8_text.data());
  const auto* end = p + utf8_text.size();
  std::int64_t code_points = 0;
  for (char32_t cp; p < end; ++code_points) p += decode_lenient(p, end, cp);
  return std::max<std::int64_t>(code_points / 4, 1);
}

std::vector<std::uint32_t> encode_tokens(std::string_view utf8_text) {
  std::vector<std::uint32_t> tokens;
  const Encoder* encoder = g_encoder.load(std::memory_order_acquire);
  if (encoder == nullptr) return tokens;
  auto sink = [&tokens](std::uint32_t rank) { tokens.push_back(rank); };
  encode_text(*encoder, utf8_text, sink);
  return tokens;
}

}  // namespace tavrik::context
