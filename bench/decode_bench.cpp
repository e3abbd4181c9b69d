// Section decoding: our LZ decoder against liblz4's decompression of the same
// corpus, decode_xz_section against a bare lzma_stream_buffer_decode of the
// same stream, and the memory that decoding a 64 MiB section costs.
//
// Corpora (argument C), 4 MiB each, made here:
//   0 x86 code: the .text section of an installed x86-64 program (cmake or
//     ctest), repeated if it is shorter;
//   1 text: English-like lines drawn from a vocabulary with a skewed word
//     frequency;
//   2 mixed: 64 KiB pieces of code, text, zero runs and tables of small
//     integers in turn, the way a firmware image mixes them.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "device_memory.h"
#include "lz_decoder.h"
#include "lz_encoder.h"
#include "platform.h"
#include "xz_decoder.h"

namespace {

using bench::Bytes;
using bench::CommittedRegion;
using bench::x86_code;
constexpr std::size_t corpus_size = 4u << 20;

Bytes english_text(std::size_t size) {
  static const char* const words[] = {
      "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "be", "on", "not", "this",
      "by", "are", "or", "from", "at", "which", "but", "have", "an", "they", "all", "can", "will", "device",
      "firmware", "runner", "memory", "section", "container", "signature", "address", "value", "page",
      "window", "decoder", "output", "before", "after", "every", "commit", "region", "error", "message",
      "boot", "image", "header", "stream", "library", "import", "service", "state", "file", "debugger"};
  constexpr std::size_t word_count = sizeof words / sizeof words[0];
  std::mt19937 rng(42);
  std::geometric_distribution<std::size_t> rank(0.08);
  Bytes out;
  out.reserve(size + 64);
  std::size_t line = 0;
  while (out.size() < size) {
    const std::string w = words[rank(rng) % word_count];
    out.insert(out.end(), w.begin(), w.end());
    line += w.size() + 1;
    out.push_back(line > 72 ? '\n' : ' ');
    if (line > 72) line = 0;
  }
  out.resize(size);
  return out;
}

Bytes mixed(std::size_t size) {
  const Bytes code = x86_code(size), text = english_text(size);
  std::mt19937 rng(7);
  Bytes out;
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::size_t at = out.size();
    switch (i % 4) {
      case 0: out.insert(out.end(), code.begin() + at, code.begin() + at + piece); break;
      case 1: out.insert(out.end(), text.begin() + at, text.begin() + at + piece); break;
      case 2: out.resize(at + piece, 0); break;
      default:
        for (std::size_t k = 0; k < piece; k += 4) {
          const std::uint32_t v = rng() % 4096;
          for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    }
  }
  out.resize(size);
  return out;
}

const Bytes& corpus(int which) {
  static const Bytes corpora[] = {x86_code(corpus_size), english_text(corpus_size), mixed(corpus_size)};
  return corpora[which];
}

Bytes xz_stream(const Bytes& data, std::uint32_t preset) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, preset);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t out_pos = 0;
  if (lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC32, nullptr, data.data(),
                                data.size(), out.data(), &out_pos, out.size()) != LZMA_OK) {
    out_pos = 0;
  }
  out.resize(out_pos);
  return out;
}

void set_output_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void lz_decode(benchmark::State& state) {
  const Bytes& data = corpus(static_cast<int>(state.range(0)));
  const Bytes section = devkit::lz_compress(data);
  CommittedRegion scratch(data.size());
  for (auto _ : state) {
    std::uint32_t position = scratch.region.scratch_base;
    if (!decode_lz_section(scratch.region, position, section.data(), static_cast<std::uint32_t>(section.size())) ||
        position - scratch.region.scratch_base != data.size()) {
      state.SkipWithError("LZ decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, data.size());
  state.counters["ratio"] = static_cast<double>(section.size()) / static_cast<double>(data.size());
}

void lz4_decode(benchmark::State& state) {
  const Bytes& data = corpus(static_cast<int>(state.range(0)));
  std::vector<char> compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
  const int size = LZ4_compress_HC(reinterpret_cast<const char*>(data.data()), compressed.data(),
                                   static_cast<int>(data.size()), static_cast<int>(compressed.size()), 9);
  std::vector<char> out(data.size());
  for (auto _ : state) {
    if (LZ4_decompress_safe(compressed.data(), out.data(), size, static_cast<int>(out.size())) !=
        static_cast<int>(data.size())) {
      state.SkipWithError("LZ4 decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, data.size());
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(data.size());
}

void xz_section(benchmark::State& state) {
  const Bytes& data = corpus(static_cast<int>(state.range(0)));
  const Bytes stream = xz_stream(data, 6);
  CommittedRegion scratch(data.size());
  const std::uint32_t capacity = scratch.region.capacity;
  for (auto _ : state) {
    std::uint32_t position = scratch.region.scratch_base;
    if (!decode_xz_section(position, capacity, stream.data(), static_cast<std::uint32_t>(stream.size()))) {
      state.SkipWithError("XZ section decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, data.size());
}

void xz_bare(benchmark::State& state) {
  const Bytes& data = corpus(static_cast<int>(state.range(0)));
  const Bytes stream = xz_stream(data, 6);
  CommittedRegion scratch(data.size());
  for (auto _ : state) {
    std::uint64_t limit = UINT64_MAX;
    std::size_t in_pos = 0, out_pos = 0;
    if (lzma_stream_buffer_decode(&limit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                  platform::to_pointer(scratch.region.scratch_base), &out_pos,
                                  scratch.region.capacity) != LZMA_OK) {
      state.SkipWithError("bare XZ decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, data.size());
}

// A value of /proc/self/status in bytes, read without allocating, so that the
// reading itself does not show in the figures.
std::size_t status_bytes(const char* key) {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY);
  const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0) close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  const char* at = std::strstr(text, key);
  return at == nullptr ? 0 : std::strtoul(at + std::strlen(key), nullptr, 10) * 1024;
}

// In a child process, so that nothing else of the benchmark run counts: prepare
// the section, reset the peak, decode it into a region sized for it (reserved,
// committed by the decoder), and report how far the peak rose above the
// resident size before the decode.
struct PeakResult {
  double output_bytes = 0;
  double peak_growth_bytes = 0;  // VmHWM after the decode minus VmRSS before
  double kept_anon_bytes = 0;    // RssAnon after minus before: exact, but misses what was freed
};

template <typename Decode>
PeakResult peak_in_child(Decode decode) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    PeakResult r{};
    r.output_bytes = static_cast<double>(decode(r));
    const ssize_t written = write(pipe_ends[1], &r, sizeof r);
    _exit(written == sizeof r ? 0 : 1);
  }
  PeakResult r{};
  const ssize_t got = read(pipe_ends[0], &r, sizeof r);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  waitpid(child, nullptr, 0);
  return got == sizeof r ? r : PeakResult{};
}

// Runs `body` between a reset of the peak resident size and its reading.
// Freed heap memory is handed back first, so that what the decoder allocates
// shows as growth instead of reusing pages that are already resident.
template <typename Body>
void measure_peak(PeakResult& result, Body body) {
  malloc_trim(0);
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || write(fd, "5", 1) != 1) return;
  close(fd);
  const std::size_t before = status_bytes("VmRSS:");
  const std::size_t anon_before = status_bytes("RssAnon:");
  body();
  result.peak_growth_bytes = static_cast<double>(status_bytes("VmHWM:")) - static_cast<double>(before);
  result.kept_anon_bytes = static_cast<double>(status_bytes("RssAnon:")) - static_cast<double>(anon_before);
}

void report_peak(benchmark::State& state, const PeakResult& r) {
  for (auto _ : state) benchmark::DoNotOptimize(r);
  state.counters["output_MiB"] = r.output_bytes / (1 << 20);
  state.counters["peak_growth_MiB"] = r.peak_growth_bytes / (1 << 20);
  state.counters["peak_over_output_KiB"] = (r.peak_growth_bytes - r.output_bytes) / 1024;
  state.counters["kept_anon_over_output_KiB"] = (r.kept_anon_bytes - r.output_bytes) / 1024;
}

std::uint32_t reserve_for(std::size_t size, ScratchRegion& region) {
  const std::uint32_t page = platform::page_size();
  region = {page, static_cast<std::uint32_t>((size + page - 1) / page * page + page), 0, 0};
  return reserve_scratch(region) ? region.scratch_base : 0;
}

// Decodes a small section first, so that the code the decode runs is already
// mapped in when the large one is measured.
template <typename Decode>
void warm_up(Decode decode, const Bytes& section) {
  ScratchRegion region;
  std::uint32_t position = reserve_for(1 << 20, region);
  decode(region, position, section);
  release_scratch(region);
}

void lz_section_peak_memory(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  report_peak(state, peak_in_child([size](PeakResult& result) {
    const Bytes section = devkit::lz_compress(mixed(size));
    warm_up([](ScratchRegion& r, std::uint32_t& p, const Bytes& s) {
      return decode_lz_section(r, p, s.data(), static_cast<std::uint32_t>(s.size()));
    }, devkit::lz_compress(mixed(1 << 20)));
    ScratchRegion region;
    std::uint32_t position = reserve_for(size, region);
    const std::uint32_t start = position;
    measure_peak(result, [&] {
      decode_lz_section(region, position, section.data(), static_cast<std::uint32_t>(section.size()));
    });
    return position - start;
  }));
}

void xz_section_peak_memory(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  report_peak(state, peak_in_child([size](PeakResult& result) {
    const Bytes stream = xz_stream(mixed(size), 1);
    warm_up([](ScratchRegion& r, std::uint32_t& p, const Bytes& s) {
      return commit_all_scratch(r) && decode_xz_section(p, r.capacity, s.data(), static_cast<std::uint32_t>(s.size()));
    }, xz_stream(mixed(1 << 20), 1));
    ScratchRegion region;
    std::uint32_t position = reserve_for(size, region);
    const std::uint32_t start = position;
    measure_peak(result, [&] {
      if (commit_all_scratch(region)) {
        decode_xz_section(position, region.capacity, stream.data(), static_cast<std::uint32_t>(stream.size()));
      }
    });
    return position - start;
  }));
}

}  // namespace

BENCHMARK(lz_decode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(lz4_decode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(xz_section)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(xz_bare)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(lz_section_peak_memory)->Arg(64)->Iterations(1);
BENCHMARK(xz_section_peak_memory)->Arg(64)->Iterations(1);
