# Turns the file INPUT into a C++ source OUTPUT that defines the page bytes,
# and the hashes of the page's inline scripts and styles as a
# Content-Security-Policy names them ('sha256-<base64>', space-separated).
cmake_policy(VERSION 3.25)
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

# Base64 of the bytes that `hex` spells.
function(base64_of_hex hex out)
  set(digits "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(text "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 6 group)
    string(LENGTH "${group}" glen)
    string(SUBSTRING "${group}000000" 0 6 padded)
    math(EXPR v "0x${padded}")
    set(quad "")
    foreach(shift 18 12 6 0)
      math(EXPR d "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${digits}" ${d} 1 c)
      string(APPEND quad "${c}")
    endforeach()
    if(glen EQUAL 4)
      string(SUBSTRING "${quad}" 0 3 quad)
      string(APPEND quad "=")
    elseif(glen EQUAL 2)
      string(SUBSTRING "${quad}" 0 2 quad)
      string(APPEND quad "==")
    endif()
    string(APPEND text "${quad}")
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The hashes of the contents of every <TAG ...>...</TAG> of the page.
file(READ ${INPUT} page)
function(inline_hashes tag out)
  set(hashes "")
  set(rest "${page}")
  while(TRUE)
    string(FIND "${rest}" "<${tag}" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" ">" close)
    math(EXPR from "${close} + 1")
    string(SUBSTRING "${rest}" ${from} -1 rest)
    string(FIND "${rest}" "</${tag}>" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${INPUT}: a <${tag}> without its </${tag}>")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} content)
    string(SHA256 digest "${content}")
    base64_of_hex(${digest} encoded)
    if(hashes)
      string(APPEND hashes " ")
    endif()
    string(APPEND hashes "'sha256-${encoded}'")
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endwhile()
  if(NOT hashes)
    set(hashes "'none'")
  endif()
  set(${out} "${hashes}" PARENT_SCOPE)
endfunction()
inline_hashes(script scripts)
inline_hashes(style styles)

file(WRITE ${OUTPUT}
"// Generated from page.html at build time; edit page.html instead.
#include <cstddef>
namespace web {
extern const unsigned char kPageBytes[] = {${bytes} 0};
extern const std::size_t kPageSize = ${size};
extern const char kPageScriptHashes[] = \"${scripts}\";
extern const char kPageStyleHashes[] = \"${styles}\";
}  // namespace web
")
