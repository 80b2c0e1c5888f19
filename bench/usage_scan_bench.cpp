// What the usage scan of a streamed answer costs the relay: streams shaped like the providers'
// (Anthropic Messages: message_start, text deltas, message_delta; OpenAI-style chat: chunks that
// carry "usage": null when the caller asked for usage, then the usage chunk), of about 2 KB and
// 100 KB, fed to the scanner in the relay's 16 KB pieces; beside it, for Messages streams, what the
// relay did before: keep every piece, then scan the whole stream at its end for the first
// message_start. Results in bench/RESULTS-proxy.md.
// Usage: usage_scan_bench   (release build)
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "proxy/json_shape.hpp"
#include "proxy/usage_scan.hpp"

namespace {

using tavrik::proxy::usage_scan::Format;
using tavrik::proxy::usage_scan::StreamScanner;

constexpr std::size_t RELAY_PIECE = 16 * 1024;

std::string messages_stream(std::size_t size) {
  std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\","
      "\"content\":[],\"usage\":{\"input_tokens\":128,\"cache_creation_input_tokens\":0,"
      "\"cache_read_input_tokens\":384,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; stream.size() < size; ++i) {
    stream +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"a few words of the answer " +
        std::to_string(i) + " \"}}\n\n";
  }
  stream +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":420}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return stream;
}

std::string chat_stream(std::size_t size) {
  std::string stream;
  for (int i = 0; stream.size() < size; ++i) {
    stream +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
        "\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
        "\"a few words " +
        std::to_string(i) + " \"},\"finish_reason\":null}],\"usage\":null}\n\n";
  }
  stream +=
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":"
      "\"gpt-4o-2024-08-06\",\"choices\":[],\"usage\":{\"prompt_tokens\":512,\"completion_tokens\":"
      "420,\"total_tokens\":932,\"prompt_tokens_details\":{\"cached_tokens\":384}}}\n\n"
      "data: [DONE]\n\n";
  return stream;
}

void scan(benchmark::State& state, Format format, const std::string& stream) {
  for (auto _ : state) {
    StreamScanner scanner(format);
    for (std::size_t at = 0; at < stream.size(); at += RELAY_PIECE) {
      scanner.feed(std::string_view(stream).substr(at, RELAY_PIECE));
    }
    scanner.end();
    auto usage = scanner.usage();
    if (!usage || usage->output_tokens != 420) state.SkipWithError("usage not found");
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// The relay before: every piece kept, the whole stream scanned at its end.
void BM_MessagesStreamKeptWhole(benchmark::State& state) {
  const std::string stream = messages_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string relayed;
    for (std::size_t at = 0; at < stream.size(); at += RELAY_PIECE) {
      relayed.append(std::string_view(stream).substr(at, RELAY_PIECE));
    }
    const std::string text = tavrik::core::drop_invalid_utf8(relayed);
    boost::json::value start;
    for (std::string_view line : tavrik::core::split_lines(text)) {
      line = tavrik::core::trim(line);
      if (line.substr(0, 5) != "data:") continue;
      const std::string_view data = tavrik::core::trim(line.substr(5));
      if (data.empty() || data == "[DONE]") continue;
      boost::system::error_code ec;
      boost::json::value event = tavrik::core::read_json(data, ec);
      if (ec || !tavrik::proxy::has_type(event, "message_start")) continue;
      start = std::move(event);
      break;
    }
    if (start.is_null()) state.SkipWithError("message_start not found");
    benchmark::DoNotOptimize(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_MessagesStream(benchmark::State& state) {
  const std::string stream = messages_stream(static_cast<std::size_t>(state.range(0)));
  scan(state, Format::anthropic_messages, stream);
}

void BM_ChatStream(benchmark::State& state) {
  const std::string stream = chat_stream(static_cast<std::size_t>(state.range(0)));
  scan(state, Format::openai_chat, stream);
}

BENCHMARK(BM_MessagesStreamKeptWhole)->Arg(2 * 1024)->Arg(100 * 1024);
BENCHMARK(BM_MessagesStream)->Arg(2 * 1024)->Arg(100 * 1024);
BENCHMARK(BM_ChatStream)->Arg(2 * 1024)->Arg(100 * 1024);

}  // namespace
