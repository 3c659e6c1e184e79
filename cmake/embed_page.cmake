# Turns the status page into a C++ source file: the page as a string literal, and the
# Content-Security-Policy that admits its one inline script and its one inline style by
# their SHA-256, so that editing the HTML keeps the policy true without a hand-kept hash.
#
# cmake -DINPUT=status_page.html -DOUTPUT=status_page.cpp -P embed_page.cmake

file(READ "${INPUT}" page)

# Returns the base64 of the bytes that hex spells (CSP hashes are base64, CMake's are hex).
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 6 chunk)
    string(LENGTH "${chunk}" chunkLength)
    # Pads the last group to three bytes; the padded bytes become '='.
    set(padded "${chunk}000000")
    string(SUBSTRING "${padded}" 0 6 padded)
    math(EXPR bits "0x${padded}")
    math(EXPR chars "${chunkLength} / 2 + 1")
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${bits} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND result "${c}")
      else()
        string(APPEND result "=")
      endif()
      math(EXPR chars "${chars} - 1")
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Returns the CSP source of the text between the only <tag> and its </tag>.
function(inline_hash tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "</${tag}>" close)
  string(FIND "${page}" "<${tag}" last REVERSE)
  if(open LESS 0 OR close LESS open OR NOT last EQUAL open)
    message(FATAL_ERROR "${INPUT}: expected exactly one <${tag}> ... </${tag}>")
  endif()
  string(LENGTH "<${tag}>" tagLength)
  math(EXPR start "${open} + ${tagLength}")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${page}" ${start} ${length} body)
  string(SHA256 hex "${body}")
  hex_to_base64(${hex} base64)
  set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

inline_hash(script scriptHash)
inline_hash(style styleHash)

set(delimiter "status_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's delimiter )${delimiter}\"")
endif()

# The page reads /metrics from its own origin, and nothing else: no other script, style,
# image, font, frame or form target.
set(policy "default-src 'none'; script-src ${scriptHash}; style-src ${styleHash}; \
connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

file(WRITE "${OUTPUT}.tmp" "// Generated from status_page.html by cmake/embed_page.cmake; edit the HTML.
#include \"udpserver/status_page.hpp\"

namespace {
// Arrays in read-only data: no object of the program's to write to or to initialise.
constexpr char kPage[] = R\"${delimiter}(${page})${delimiter}\";
constexpr char kPolicy[] = \"${policy}\";
}  // namespace

std::string_view statusPage() { return {kPage, sizeof kPage - 1}; }
std::string_view statusPagePolicy() { return {kPolicy, sizeof kPolicy - 1}; }
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
