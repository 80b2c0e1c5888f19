// Whether a dense product over a batch runs as fast cut into blocks of rows, each block one
// oneDNN primitive on one thread inside an OpenMP loop, as over the whole batch on every thread;
// and whether it helps that a block writes into a buffer its thread keeps (in cache) rather than
// into its rows of the whole result. The encoder's int8 products run on such blocks.
//
// Shapes: the encoder's products for 32 texts of 128 tokens (4,096 rows), in f32, bf16 (where the
// CPU has bf16 products) and u8 x s8 -> s32, weights in oneDNN's packed layout; values do not
// matter to speed. Each case: median of 25 runs after 3 warm-up runs, in ms and GFLOP/s.
//
// Usage: OMP_NUM_THREADS=T product_blocks_bench   (see bench/RESULTS-embed-speed.md)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

namespace {

using dnnl::memory;
using Type = memory::data_type;

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

template <typename Run>
double median_ms(Run&& run) {
  for (int i = 0; i < 3; ++i) run();
  std::vector<double> times;
  for (int i = 0; i < 25; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(milliseconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Shape {
  const char* name;
  long out, in;
};
struct Types {
  const char* name;
  Type src, weights, dst;
};

}  // namespace

int main() {
  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  constexpr long ROWS = 32 * 128;
  const Shape shapes[] = {{"ffn_up", 1536, 384}, {"ffn_down", 384, 1536}, {"qkv", 1152, 384}};
  const Types types[] = {{"f32", Type::f32, Type::f32, Type::f32},
                         {"bf16", Type::bf16, Type::bf16, Type::f32},
                         {"u8s8s32", Type::u8, Type::s8, Type::s32}};
  for (const auto& t : types) {
    for (const auto& shape : shapes) {
      const long n = shape.out, k = shape.in;
      const auto src_size = memory::data_type_size(t.src);
      const auto dst_size = memory::data_type_size(t.dst);
      std::vector<char> src(ROWS * k * src_size, 1), dst(ROWS * n * dst_size);
      dnnl::matmul::primitive_desc layout;
      try {
        layout = dnnl::matmul::primitive_desc(
            dnnl::matmul::desc(memory::desc({128, k}, t.src, memory::format_tag::ab),
                               memory::desc({k, n}, t.weights, memory::format_tag::any),
                               memory::desc({128, n}, t.dst, memory::format_tag::ab)),
            engine);
      } catch (const dnnl::error&) {
        std::printf("%-8s %-9s not supported on this CPU\n", t.name, shape.name);
        continue;
      }
      memory weights(layout.weights_desc(), engine);
      {
        memory plain({{k, n}, t.weights, memory::format_tag::ab}, engine);
        auto* bytes = static_cast<char*>(plain.get_data_handle());
        std::fill(bytes, bytes + k * n * memory::data_type_size(t.weights), 1);
        dnnl::reorder(plain, weights).execute(stream, plain, weights);
        stream.wait();
      }
      auto product = [&](long rows, void* from, void* into, dnnl::stream& on) {
        const dnnl::matmul::primitive_desc pd(
            dnnl::matmul::desc(memory::desc({rows, k}, t.src, memory::format_tag::ab),
                               weights.get_desc(),
                               memory::desc({rows, n}, t.dst, memory::format_tag::ab)),
            engine);
        dnnl::matmul(pd).execute(on, {{DNNL_ARG_SRC, memory(pd.src_desc(), engine, from)},
                                      {DNNL_ARG_WEIGHTS, weights},
                                      {DNNL_ARG_DST, memory(pd.dst_desc(), engine, into)}});
        on.wait();
      };
      const double flop = 2.0 * ROWS * n * k;
      auto report = [&](const char* how, double ms) {
        std::printf("%-8s %-9s %-44s %7.2f ms %7.1f GFLOP/s\n", t.name, shape.name, how, ms,
                    flop / ms * 1e-6);
      };
      report("whole batch, all threads",
             median_ms([&] { product(ROWS, src.data(), dst.data(), stream); }));
      for (const long block : {32L, 64L, 128L, 256L}) {
        for (const bool own_buffer : {false, true}) {
          const double ms = median_ms([&] {
#pragma omp parallel
            {
              dnnl::stream own(engine);
              thread_local std::vector<char> buffer;
              buffer.resize(static_cast<std::size_t>(block * n) * dst_size);
#pragma omp for schedule(dynamic)
              for (long b = 0; b < ROWS / block; ++b)
                product(block, src.data() + b * block * k * src_size,
                        own_buffer ? buffer.data() : dst.data() + b * block * n * dst_size, own);
            }
          });
          char how[64];
          std::snprintf(how, sizeof how, "blocks of %ld rows, into %s", block,
                        own_buffer ? "a thread's buffer" : "the whole result");
          report(how, ms);
        }
      }
    }
  }
}
