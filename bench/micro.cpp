// SPDX-License-Identifier: LGPL-2.1-or-later
// In-process costs of the pieces of a command, to tell where satlink's time
// goes beside the line: the areas cleared per command, frame encoding and
// decoding, base64, and zlib at the sale's level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "commusb/context.h"
#include "protocolo/frame.h"
#include "sale_xml.h"
#include "utils/base64.h"

namespace {

// Storage of the same sizes as the library's records, so the clears below
// cost what the library's do on warm pages.
alignas(64) unsigned char g_area[sizeof(satlink::CommandContext) + 64];

void BM_Clear(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::memset(g_area, 1, bytes);
  for (auto _ : state) {
    std::memset(g_area, 0, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
// The command context, the frame record, the staging record, the response
// area (cleared before every header and again for the reply).
BENCHMARK(BM_Clear)
    ->Arg(sizeof(satlink::CommandContext))
    ->Arg(sizeof(satlink::LinkFrame))
    ->Arg(sizeof(satlink::LinkPayload))
    ->Arg(satlink::kResponseSize);

satlink::LinkFrame g_frame;
uint8_t g_out[satlink::kOutFrameSize];

void BM_Encode(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  g_frame.out.length = n;
  std::memset(g_frame.out.data, 'a', n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode(&g_frame, g_out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Encode)->Arg(19)->Arg(257113);

std::vector<uint8_t> reply_frame(std::size_t m) {
  std::vector<uint8_t> f(satlink::kReplyHeader + m + 1, 'Q');
  f[0] = 1;
  for (int i = 1; i < 9; ++i) f[static_cast<std::size_t>(i)] = 0;
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(9 + i)] = static_cast<uint8_t>(m >> (8 * i));
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size() - 1; ++i) sum += f[i];
  f.back() = static_cast<uint8_t>(sum);
  return f;
}

void BM_DecodeReply(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> raw = reply_frame(m);
  for (auto _ : state) {
    decode_header(raw.data(), &g_frame);
    benchmark::DoNotOptimize(decode_payload(raw.data(), &g_frame));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m));
}
// A ConsultarSAT reply and a 1 MiB log's.
BENCHMARK(BM_DecodeReply)->Arg(32)->Arg(1399861);

std::string base64_of(std::size_t bytes) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(bytes * 4 / 3 + 4);
  uint32_t x = 1;
  for (std::size_t i = 0; i < bytes / 3 * 4; ++i) {
    x = x * 1664525u + 1013904223u;
    s += a[(x >> 16) & 63];
  }
  return s;
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = base64_of(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(satlink::base64::max_output(text.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_base64(out.data(), text.c_str(), text.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// A 1 KiB sale's document, and 1 MiB (a large sale's document, a full log).
BENCHMARK(BM_DecodeBase64)->Arg(4096)->Arg(1024 * 1024);

void BM_CompressSale(benchmark::State& state) {
  const std::string sale = bench::sale_xml(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(sale.size())));
  for (auto _ : state) {
    uLongf n = out.size();
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(sale.data()), static_cast<uLong>(sale.size()), 2);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sale.size()));
}
BENCHMARK(BM_CompressSale)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024 - 8 * 1024);

void BM_SearchSale(benchmark::State& state) {
  // The touch-up's searches over a sale without a delivery group: one pass
  // over the whole text for "<entrega>".
  const std::string sale = bench::sale_xml(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strstr(sale.c_str(), "<entrega>"));
    benchmark::DoNotOptimize(std::strlen(sale.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sale.size()));
}
BENCHMARK(BM_SearchSale)->Arg(1024 * 1024 - 8 * 1024);

}  // namespace

BENCHMARK_MAIN();
