#include "line_program.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "refused.h"

namespace devkit {
namespace {

struct DwarfCloser {
  void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

[[noreturn]] void refuse_dwarf(const std::string& elf_file, const std::string& what) {
  const char* reason = dwarf_errmsg(-1);
  throw Refused(elf_file + ": " + what + " (" + (reason != nullptr ? reason : "libdw gives no reason") + ")");
}

struct Collector {
  const std::string& elf_file;
  LinePrograms programs;
  std::map<std::string, std::uint32_t> file_index;

  std::uint32_t file(const char* path) {
    const auto [it, added] = file_index.emplace(path, programs.files.size() + 1);
    if (added) programs.files.emplace_back(path);
    return it->second;
  }

  void add_unit(Dwarf_Die& unit) {
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    // A unit without a line program (no code of its own) has nothing to add.
    if (dwarf_getsrclines(&unit, &lines, &count) != 0) return;
    for (std::size_t i = 0; i < count; ++i) {
      Dwarf_Line* line = dwarf_onesrcline(lines, i);
      Dwarf_Addr address = 0;
      int number = 0;
      bool end = false;
      const char* path = line == nullptr ? nullptr : dwarf_linesrc(line, nullptr, nullptr);
      if (path == nullptr || dwarf_lineaddr(line, &address) != 0 || dwarf_lineno(line, &number) != 0 ||
          dwarf_lineendsequence(line, &end) != 0 || address > 0xFFFFFFFF || number < 0) {
        refuse_dwarf(elf_file, "unreadable line table row");
      }
      programs.rows.push_back({static_cast<std::uint32_t>(address), file(path),
                               end ? 0 : static_cast<std::uint32_t>(number), end});
    }
  }
};

}  // namespace

LinePrograms read_line_programs(const std::string& elf_file) {
  const Descriptor descriptor{open(elf_file.c_str(), O_RDONLY)};
  if (descriptor.fd < 0) throw Refused(elf_file + ": cannot open");
  const std::unique_ptr<Dwarf, DwarfCloser> dwarf(dwarf_begin(descriptor.fd, DWARF_C_READ));
  if (!dwarf) refuse_dwarf(elf_file, "unreadable DWARF");
  Collector collector{elf_file, {}, {}};
  Dwarf_CU* unit = nullptr;
  Dwarf_Die die;
  int status = 0;
  while ((status = dwarf_get_units(dwarf.get(), unit, &unit, nullptr, nullptr, &die, nullptr)) == 0) {
    collector.add_unit(die);
  }
  if (status < 0) refuse_dwarf(elf_file, "unreadable DWARF unit");
  return std::move(collector.programs);
}

}  // namespace devkit
