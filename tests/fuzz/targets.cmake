# Fuzz targets for hostile input beyond the pump: the sender and recipient
# arguments, the profile-file reader and writer, and the readiness events of
# the socket layer under a scripted peer. Each links the instrumented core
# (tavrin_core_fuzz); each has a seed corpus in corpus/<target>, which ctest
# replays in this build.
function(tavrin_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${TAVRIN_FUZZ_SANITIZERS}
                         -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${TAVRIN_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE tavrin_core_fuzz)
  add_test(NAME fuzz.${name}.corpus
           COMMAND ${name} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
endfunction()

tavrin_fuzz_target(address_fuzz address_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/support/loopback.cpp)
tavrin_fuzz_target(profile_fuzz profile_fuzz.cpp)
tavrin_fuzz_target(reactor_fuzz reactor_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/support/loopback.cpp)
