// Linking and loading: run_link_stream against memcpy of the same output, and
// a whole load up to the firmware entry against the sum of its parts.
//
// link_stream/F, memcpy/F (F = fixups per 16 bytes, 0 or 1): 4 MiB of x86
// code made into a stream, with F = 1 one command 9 or 10 every 16 bytes.
// The code area is committed through the commit callback in a first run
// before timing, so the timed runs find every page committed, as a repeated
// load attempt does: what is measured is the interpreter (its scan, its
// copies and its commit-pointer checks) on the processor's widest vector
// path, not the platform's page commits, which load_to_entry counts. memcpy
// copies the same number of bytes between two committed regions. The goal:
// link_stream/0 at least 0.6 times memcpy/0's speed; link_stream/1 (a fixup
// every 16 bytes) is reported.
//
// load_to_entry_lz/M, load_to_entry_xz/M (M = MiB of code): a full-size
// container is validated (both fixed-part signatures and the image
// signature), the image header checked, the device areas reserved, the code
// section decoded and linked; the entry is not called. The goal: within 1.2
// times parts_lz/M, parts_xz/M. Areas are released and
// the file closed outside the timed part. The code carries one command 9
// every 32 bytes. parts_lz/M, parts_xz/M time SHA-256 over the same image,
// decoding the same section and memcpy of the M MiB of decoded code, each
// alone, and report their sum as the iteration time.
//
// The containers are built once per process, on first use, into temporary
// files; only their paths and offsets stay in memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_corpus.h"
#include "container.h"
#include "container_builder.h"
#include "device_memory.h"
#include "firmware_header.h"
#include "firmware_load.h"
#include "key_set.h"
#include "link_stream.h"
#include "link_stream_writer.h"
#include "lz_decoder.h"
#include "lz_encoder.h"
#include "platform.h"
#include "raw_image.h"
#include "sha256.h"
#include "xz_decoder.h"
#include "xz_encoder.h"

namespace {

using bench::Bytes;
using bench::CommittedRegion;
constexpr std::size_t link_corpus_size = 4u << 20;

// `code` with a command 9 or 10 (in turn) every `interval` bytes; 0: none.
devkit::LinkedSection linked_code(Bytes code, std::uint32_t interval) {
  devkit::LinkedSection section;
  section.contents = std::move(code);
  const auto size = static_cast<std::uint32_t>(section.contents.size());
  for (std::uint32_t at = 0; interval != 0 && at + 4 <= size; at += interval) {
    devkit::LinkFixup fixup;
    fixup.offset = at;
    fixup.command = (at / interval) % 2 == 0 ? 9 : 10;
    fixup.value = at;
    section.fixups.push_back(fixup);
  }
  return section;
}

void set_output_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Device areas with a code area large enough for `code_size` bytes.
struct Areas {
  DeviceMemory memory;
  bool reserved = false;
  explicit Areas(std::uint32_t code_size) {
    DeviceSizes sizes{code_size + 0x10000, 0x10000, 0x1000, 0x1000};
    reserved = reserve_device_memory(sizes, memory);
  }
  ~Areas() {
    if (reserved) release_device_memory(memory);
  }
  LinkOutput code_output() {
    return {memory.code_base, memory.code_end, &memory.code_commit, commit_code_page_ahead};
  }
};

void link_stream(benchmark::State& state) {
  const std::uint32_t interval = state.range(0) == 0 ? 0 : 16;
  const devkit::LinkedSection section = linked_code(bench::x86_code(link_corpus_size), interval);
  const Bytes stream = devkit::write_link_stream(section);
  const auto length = static_cast<std::uint32_t>(stream.size());
  Areas areas(link_corpus_size);
  const EntryTable entries;
  const LinkOutput output = areas.code_output();
  const std::uint32_t written =
      run_link_stream(stream.data(), length, output, entries, areas.memory).end - output.start;
  if (!areas.reserved || written != section.contents.size() ||
      (interval == 0 && std::memcmp(platform::to_pointer(output.start), section.contents.data(), written) != 0)) {
    state.SkipWithError("link stream did not write its section");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_link_stream(stream.data(), length, output, entries, areas.memory));
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, written);
  state.counters["stream_over_output"] = static_cast<double>(length) / static_cast<double>(written);
}

void memcpy_output(benchmark::State& state) {
  const Bytes code = bench::x86_code(link_corpus_size);
  CommittedRegion source(code.size()), destination(code.size());
  std::memcpy(source.bytes(), code.data(), code.size());
  std::memcpy(destination.bytes(), code.data(), code.size());
  for (auto _ : state) {
    std::memcpy(destination.bytes(), source.bytes(), code.size());
    benchmark::ClobberMemory();
  }
  set_output_bytes(state, code.size());
}

// ---- Load up to the entry ---------------------------------------------------

constexpr std::uint32_t load_fixup_interval = 32;

// A signed full-size container in a temporary file, and where its image and
// code section lie inside it.
struct ContainerFile {
  std::filesystem::path path;
  std::uint32_t image_offset = 0;
  std::uint32_t image_length = 0;
  std::uint32_t code_offset = 0;  // inside the container
  std::uint32_t code_length = 0;
  std::uint32_t code_size = 0;    // decoded bytes (the stream)
  std::uint32_t linked_size = 0;  // bytes the stream writes
  ~ContainerFile() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

std::unique_ptr<ContainerFile> build_container_file(bool xz, std::uint32_t mib) {
  auto file = std::make_unique<ContainerFile>();
  Bytes image;
  {
    Bytes stream = devkit::write_link_stream(linked_code(bench::x86_code(std::size_t{mib} << 20), load_fixup_interval));
    file->code_size = static_cast<std::uint32_t>(stream.size());
    file->linked_size = mib << 20;
    devkit::RawImageParts parts;
    parts.code = xz ? devkit::xz_compress(stream, devkit::XzFilter::none) : devkit::lz_compress(stream);
    parts.data = {0x01, 0x00, 0x00};
    parts.scratch_hint = file->code_size;
    parts.entry_cell_offset = 0;
    image = devkit::build_raw_image(parts, devkit::default_keys_dir());
  }
  devkit::ContainerRecipe recipe;
  recipe.code_size = file->linked_size + 0x10000;
  recipe.base_image = std::move(image);
  recipe.full_size = true;
  const Bytes container = devkit::build_container(recipe, devkit::default_keys_dir());
  const ContainerMap map = read_container_map(container.data());
  FirmwareHeader header;
  file->image_offset = map.base_image_offset;
  file->image_length = static_cast<std::uint32_t>(recipe.base_image.size());
  read_firmware_header(container.data() + file->image_offset, file->image_length, header);
  file->code_offset = file->image_offset + header.code_offset;
  file->code_length = header.code_length;
  file->path = std::filesystem::temp_directory_path() /
               ("devrunner_bench_" + std::to_string(getpid()) + (xz ? "_xz_" : "_lz_") + std::to_string(mib) + ".bin");
  std::ofstream(file->path, std::ios::binary)
      .write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
  return file;
}

const ContainerFile& container_file(bool xz, std::uint32_t mib) {
  static std::map<std::pair<bool, std::uint32_t>, std::unique_ptr<ContainerFile>> files;
  auto& file = files[{xz, mib}];
  if (!file) file = build_container_file(xz, mib);
  return *file;
}

std::u16string utf16_path(const std::filesystem::path& path) { return platform::from_utf8(path.string()); }

// One boot pass's work up to the entry; what went wrong, or nullptr.
const char* load_to_entry_once(benchmark::State& state, const std::u16string& path, std::uint32_t linked_size) {
  DeviceFile device;
  DeviceSizes sizes;
  const ValidationOutcome outcome = open_device_file(path, device)
                                        ? validate_container(path, device, BootPassMode::Normal, sizes)
                                        : ValidationOutcome{};
  const char* failure = nullptr;
  if (outcome.result != ValidationResult::ready) {
    failure = "the container did not validate";
  } else if (check_firmware_header(outcome.image, outcome.image_length).verdict != HeaderVerdict::pass) {
    failure = "the image header did not pass";
  }
  DeviceMemory memory;
  memory.nvol_base = platform::to_address(outcome.nvol_base);
  const bool reserved = failure == nullptr && reserve_device_memory(sizes, memory);
  if (failure == nullptr && !reserved) failure = "the device areas were not reserved";
  if (reserved) {
    LoadRequest request;
    request.image = outcome.image;
    request.image_length = outcome.image_length;
    request.nvol_end = platform::to_address(device.mapping.base) + device.mapping.size;
    request.report = [&failure](std::u16string_view) { failure = "the load reported an error"; };
    const EntryTable entries = load_firmware(request, memory);
    if (failure == nullptr && (entries.entry_cell == 0 || memory.code_commit - memory.code_base < linked_size)) {
      failure = "the load did not link the whole code";
    }
  }
  state.PauseTiming();
  if (reserved) release_device_memory(memory);
  close_device_file(device);
  state.ResumeTiming();
  return failure;
}

void load_to_entry(benchmark::State& state, bool xz) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const ContainerFile& file = container_file(xz, mib);
  const std::u16string path = utf16_path(file.path);
  for (auto _ : state) {
    if (const char* failure = load_to_entry_once(state, path, file.linked_size)) {
      state.SkipWithError(failure);
      break;
    }
  }
  set_output_bytes(state, file.linked_size);
}

void load_to_entry_lz(benchmark::State& state) { load_to_entry(state, false); }
void load_to_entry_xz(benchmark::State& state) { load_to_entry(state, true); }

template <typename Step>
double seconds_of(Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SHA-256 of the image, decoding of its code section, memcpy of the linked
// bytes: each timed alone, the sum reported as the iteration's time.
void parts(benchmark::State& state, bool xz) {
  const auto mib = static_cast<std::uint32_t>(state.range(0));
  const ContainerFile& file = container_file(xz, mib);
  DeviceFile device;
  if (!open_device_file(utf16_path(file.path), device)) {
    state.SkipWithError("cannot open the container");
    return;
  }
  const std::uint8_t* container = device.mapping.base;
  CommittedRegion scratch(file.code_size), destination(file.linked_size);
  for (auto _ : state) {
    bool decoded = false;
    double seconds = seconds_of([&] {
      benchmark::DoNotOptimize(sha256(container + file.image_offset, file.image_length));
    });
    seconds += seconds_of([&] {
      std::uint32_t position = scratch.region.scratch_base;
      decoded = xz ? decode_xz_section(position, scratch.region.capacity, container + file.code_offset,
                                       file.code_length)
                   : decode_lz_section(scratch.region, position, container + file.code_offset, file.code_length);
      decoded = decoded && position - scratch.region.scratch_base == file.code_size;
    });
    seconds += seconds_of([&] {
      std::memcpy(destination.bytes(), scratch.bytes(), file.linked_size);
      benchmark::ClobberMemory();
    });
    if (!decoded) {
      state.SkipWithError("the section did not decode");
      break;
    }
    state.SetIterationTime(seconds);
  }
  close_device_file(device);
  set_output_bytes(state, file.linked_size);
}

void parts_lz(benchmark::State& state) { parts(state, false); }
void parts_xz(benchmark::State& state) { parts(state, true); }

}  // namespace

BENCHMARK(link_stream)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpy_output)->Name("memcpy")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_to_entry_lz)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(load_to_entry_xz)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(parts_lz)->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(parts_xz)->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);
