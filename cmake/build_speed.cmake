# Build-time measures that keep CI well inside its budget on a two-core
# machine. None changes the code of the programs that ship.

# lld links the test programs several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MIZO_HAVE_LLD)
if(MIZO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sanitizer reports need function names and lines, not variables: line tables
# (-g1) cost a quarter less compile time than full debug information.
if(MIZO_SANITIZE OR MIZO_TSAN)
  add_compile_options(-g1)
endif()

# Test programs: their files are compiled in unity batches, so GoogleTest and
# the common headers are parsed and instantiated once per batch rather than
# once per file (about half the compile time), with line tables only, and in
# optimised builds at -Og (about 40 % less compile time than -O2; Debug
# builds stay at -O0, which compiles faster still). The libraries under test
# keep the build's flags. A batch shares one translation unit: helpers in the
# anonymous namespaces of two test files of one package must not share a
# name. Turn off to debug a test with full information or to see a file
# compile on its own.
option(MIZO_FAST_TESTS "Unity batches and line-table debug information for test programs" ON)

function(mizo_test_program target)
  if(MIZO_FAST_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${target} PRIVATE -g1 $<$<NOT:$<CONFIG:Debug>>:-Og>)
  endif()
endfunction()

# Sanitizer builds batch the libraries too (about a quarter off their build
# time on two cores). The build that ships compiles every file on its own,
# which also keeps each file's includes complete.
if(MIZO_SANITIZE OR MIZO_TSAN)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
