# The three per-build client values: the payload cipher key and IV (AES-128-CBC) and
# the "skv" request attribute. Override them at configure time, e.g.
#   cmake -DKPELLIX_CIPHER_KEY=... -DKPELLIX_CIPHER_IV=... -DKPELLIX_SKV=...
# The defaults below are development values; the reference server ships the same ones.
set(KPELLIX_CIPHER_KEY "kPx7DevKey2026ab" CACHE STRING "AES-128 key of the payload cipher (16 printable ASCII characters)")
set(KPELLIX_CIPHER_IV  "kPxIvDev20261222" CACHE STRING "CBC initialisation vector (16 printable ASCII characters)")
set(KPELLIX_SKV        "kpxdev2026"       CACHE STRING "skv request attribute (10 printable ASCII characters)")
mark_as_advanced(KPELLIX_CIPHER_KEY KPELLIX_CIPHER_IV KPELLIX_SKV)

# Scramble constants: a stored byte b yields the character (b - A) * B mod M.
set(KPELLIX_SCRAMBLE_A 91)
set(KPELLIX_SCRAMBLE_B 77)
set(KPELLIX_SCRAMBLE_M 256)
# Inverse of B modulo 256 (77 * 133 = 10241 = 40 * 256 + 1).
set(_kpx_binv 133)

function(_kpx_check_value name value length)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL ${length})
    message(FATAL_ERROR "${name} must be exactly ${length} characters, got ${len}")
  endif()
  if(NOT "${value}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${name} must be printable ASCII")
  endif()
endfunction()

# Turns a value into the comma-separated scrambled byte list.
function(_kpx_scramble value out)
  string(LENGTH "${value}" len)
  math(EXPR last "${len} - 1")
  set(bytes "")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${value}" ${i} 1 ch)
    string(HEX "${ch}" hex)
    math(EXPR c "0x${hex}")
    math(EXPR b "(${c} * ${_kpx_binv} + ${KPELLIX_SCRAMBLE_A}) % ${KPELLIX_SCRAMBLE_M}")
    list(APPEND bytes "${b}")
  endforeach()
  list(JOIN bytes ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

_kpx_check_value(KPELLIX_CIPHER_KEY "${KPELLIX_CIPHER_KEY}" 16)
_kpx_check_value(KPELLIX_CIPHER_IV "${KPELLIX_CIPHER_IV}" 16)
_kpx_check_value(KPELLIX_SKV "${KPELLIX_SKV}" 10)
_kpx_scramble("${KPELLIX_CIPHER_KEY}" KPX_KEY_BYTES)
_kpx_scramble("${KPELLIX_CIPHER_IV}" KPX_IV_BYTES)
_kpx_scramble("${KPELLIX_SKV}" KPX_SKV_BYTES)

set(KPELLIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# The library only ever sees the scrambled form.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kpellix_buildvalues.h.in
               ${KPELLIX_GENERATED_DIR}/kpellix_buildvalues.h @ONLY)
# The reference server and the tests get the plain development values: they play the
# service side, which holds the same secrets in its own configuration.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kpellix_servervalues.h.in
               ${KPELLIX_GENERATED_DIR}/kpellix_servervalues.h @ONLY)
