# Fails when a file outside a part of the toolkit (src/hxutil/<part>/)
# includes one of that part's internal headers (hxutil/<part>/internal/).
# The part's own unit tests, tests/unit/<part>_*.cpp, may.
# Run with -DROOT=<source dir>.
file(GLOB_RECURSE files "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp"
     "${ROOT}/bench/*.cpp" "${ROOT}/fuzz/*.cpp")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "#include \"hxutil/[a-z_]+/internal/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "hxutil/([a-z_]+)/internal/" _ "${line}")
    set(part "${CMAKE_MATCH_1}")
    if(NOT f MATCHES "^${ROOT}/src/hxutil/${part}/" AND NOT f MATCHES "^${ROOT}/tests/unit/${part}_[^/]*\\.cpp$")
      string(APPEND bad "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "internal headers included from outside their part:${bad}")
endif()
