# qx_add_fuzzer(<name> SOURCES <files...> [INCLUDES <dirs...>] [CORPUS <dir>] [SECONDS n] [FLAGS ...])
# Builds a libFuzzer target with clang (the rest of the tree may use gcc) under
# AddressSanitizer and UndefinedBehaviorSanitizer, and registers a CTest test
# that runs it for a bounded time on its seed corpus (label "fuzz"). The binary
# lands in ${CMAKE_BINARY_DIR}/fuzz/<name> for longer runs on demand:
#   build-asan/fuzz/<name> -max_total_time=600 <corpus-copy>
find_program(QX_CLANGXX clang++)
function(qx_add_fuzzer name)
  if(NOT QX_BUILD_FUZZ OR NOT QX_CLANGXX)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(incs)
  foreach(d ${F_INCLUDES})
    list(APPEND incs -I${d})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${QX_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined ${incs} ${F_FLAGS} ${F_SOURCES} -o ${out}
    DEPENDS ${F_SOURCES}
    COMMENT "libFuzzer target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
  # Resident memory is held to 1 GB; a single allocation may ask for up to
  # 2 GB, because FFmpeg's demuxers reserve large tables on a header's word
  # and a short hostile file can make them ask for 1 GB that is never filled.
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${F_CORPUS}'/. '${work}'/ 2>/dev/null; exec '${out}' -max_total_time=${F_SECONDS} -rss_limit_mb=1024 -malloc_limit_mb=2048 -timeout=10 '${work}'")
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()
