# Turns the file INPUT into a C++ source OUTPUT that defines the page bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from page.html at build time; edit page.html instead.
#include <cstddef>
namespace web {
extern const unsigned char kPageBytes[] = {${bytes} 0};
extern const std::size_t kPageSize = ${size};
}  // namespace web
")
