# Writes OUT, a C++ source defining taxcore::EmbeddedRoots() over FILES (a
# list of paths), each file's bytes as a character array.
set(body "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(APPEND body "const char kRoot${i}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${name}\", std::string(kRoot${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT} "// Generated from internal/taxcore/sufroots; do not edit.
#include \"internal/taxcore/roots.h\"

namespace mizo::taxcore {

namespace {
${body}}  // namespace

std::vector<RootFile> EmbeddedRoots() {
  return {
${entries}  };
}

}  // namespace mizo::taxcore
")
