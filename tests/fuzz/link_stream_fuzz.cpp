// run_link_stream alone, into a small code, data or non-volatile area whose
// every neighbour is a guard page: committed on demand through the real
// page-wise commit callbacks, with imports bound to fake host services and
// library loads refused. Whatever the stream says, nothing is written outside
// the area, and the output ends inside it.

#include <cstdint>
#include <iterator>
#include <vector>

#include "device_memory.h"
#include "fake_imports.h"
#include "firmware_header.h"
#include "fuzz_support.h"
#include "imports.h"
#include "link_stream.h"
#include "platform.h"

namespace {

constexpr std::uint32_t code_pages = 3;
constexpr std::uint32_t data_pages = 2;
constexpr std::uint32_t nvol_pages = 1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_fake_imports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  const std::uint32_t target = input.take_in(1, 0, 2);  // code, data, non-volatile
  // Code already committed before the stream runs (as after the code stream,
  // when the data stream runs), and where the resolver cell lies.
  const std::uint32_t code_committed_pages = input.take_in(1, 0, code_pages);
  const std::uint32_t resolver_cell_offset = input.take(2);
  const std::vector<std::uint8_t> stream = input.rest();

  GuardedReservation code(code_pages);
  GuardedReservation data_area(data_pages);
  GuardedReservation nvol(nvol_pages);
  const std::uint32_t page = code.page;
  FUZZ_CHECK(platform::commit(nvol.base, nvol_pages * page, platform::Access::read_write));

  DeviceMemory memory;
  memory.page_size = page;
  memory.code_base = code.base;
  memory.code_commit = code.base;
  memory.code_end = code.base + code_pages * page;
  memory.data_base = data_area.base;
  memory.data_commit = data_area.base;
  memory.data_end = data_area.base + data_pages * page;
  memory.nvol_base = nvol.base;
  for (std::uint32_t i = 0; i < code_committed_pages; ++i) FUZZ_CHECK(commit_next_code_page(memory));

  EntryTable entries;
  entries.resolver_cell = resolver_cell_offset == 0 ? 0 : memory.code_base + resolver_cell_offset - 1;

  LinkOutput outputs[] = {
      {memory.code_base, memory.code_end, &memory.code_commit, commit_code_page_ahead},
      {memory.data_base, memory.data_end, &memory.data_commit, commit_data_page_ahead},
      {memory.nvol_base, memory.nvol_base + nvol_pages * page, nullptr, nullptr},
  };
  const LinkOutput& output = outputs[target];
  const LinkResult result =
      run_link_stream(stream.data(), static_cast<std::uint32_t>(stream.size()), output, entries, memory);
  FUZZ_CHECK(result.end >= output.start && result.end <= output.end);
  if (output.commit != nullptr) FUZZ_CHECK(result.end <= *output.commit);
  return 0;
}
