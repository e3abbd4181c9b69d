# Writes the C++ source that holds the project template's files, so that
# devkit carries them wherever it is installed. Run as:
#   cmake -DTEMPLATE_DIR=... -DFILES=a;b -DOUTPUT=... -P embed_template.cmake

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${TEMPLATE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR length "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char file${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${file}\", std::string_view(file${index}, ${length})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from ${TEMPLATE_DIR} by embed_template.cmake; do not edit.
#include \"project_template.h\"

namespace devkit {
namespace {
${arrays}
const TemplateFile files[] = {
${entries}};
}  // namespace

std::span<const TemplateFile> project_template_files() { return files; }

}  // namespace devkit
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
