# Shared build helpers. Every folder uses these so that adding a source file
# needs no edit of a CMakeLists.txt: libraries glob their own folder.

set(KR7_ROOT_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

if(KR7_SANITIZE)
  add_compile_options(-fsanitize=${KR7_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KR7_SANITIZE})
endif()
if(KR7_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(KR7_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KR7_WARNINGS -Wno-gnu-zero-variadic-macro-arguments -Wno-unused-private-field)
else()
  # g++ 12 reports false -Wrestrict overlaps inside std::string concatenation.
  list(APPEND KR7_WARNINGS -Wshadow=local -Wno-restrict)
endif()

# Every target sees the public C headers (include/) and, besides that, only
# its own folder and the public headers of what it links: a layer that
# includes a header of a library it does not link fails to build. Include
# strings stay rooted at the repository ("pduapi/core/X.h"): each target gets
# folders in the build tree that hold links to the sources at their paths.
set(KR7_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/kr7inc)

function(kr7_target_defaults target)
  target_compile_options(${target} PRIVATE ${KR7_WARNINGS})
  target_include_directories(${target} PUBLIC ${KR7_ROOT_DIR}/include)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
endfunction()

# kr7_include_folder(<target> <folder> [scope]): the target sees every header
# of <folder> (a folder of the repository) under its repository path; scope
# PRIVATE (default) or INTERFACE.
function(kr7_include_folder target folder)
  set(scope PRIVATE)
  if(ARGC GREATER 2)
    set(scope ${ARGV2})
  endif()
  get_filename_component(folder ${folder} ABSOLUTE)
  file(RELATIVE_PATH rel ${KR7_ROOT_DIR} ${folder})
  string(MAKE_C_IDENTIFIER "${rel}" tag)
  set(root ${KR7_INCLUDE_ROOT}/${target}/own-${tag})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${rel})
    file(CREATE_LINK ${folder} ${root}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# kr7_public_headers(<target> [DIR folder] [EXCLUDE_DIRS ...] [PRIVATE_HEADERS ...]):
# the headers of DIR (default: the current folder, subfolders included) that
# targets linking <target> may include; PRIVATE_HEADERS (paths relative to
# DIR) stay visible only to the library itself and to tests that name it in
# INTERNALS. The library itself sees its whole folder.
function(kr7_public_headers target)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE_DIRS;PRIVATE_HEADERS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  file(RELATIVE_PATH rel ${KR7_ROOT_DIR} ${dir})
  string(MAKE_C_IDENTIFIER "${rel}" tag)
  set(pub ${KR7_INCLUDE_ROOT}/${target}/public)
  file(REMOVE_RECURSE ${pub})
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER hdrs EXCLUDE REGEX "^${d}/")
  endforeach()
  file(MAKE_DIRECTORY ${pub})
  foreach(h IN LISTS hdrs)
    if(NOT h IN_LIST ARG_PRIVATE_HEADERS)
      get_filename_component(hdir ${pub}/${rel}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${hdir})
      file(CREATE_LINK ${dir}/${h} ${pub}/${rel}/${h} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${pub})
  kr7_include_folder(${target} ${dir})
  set_property(TARGET ${target} PROPERTY KR7_INTERNALS_DIR ${KR7_INCLUDE_ROOT}/${target}/own-${tag})
endfunction()

# kr7_internals(<target> <lib>...): a white-box test that needs the private headers of <lib>.
function(kr7_internals target)
  foreach(lib IN LISTS ARGN)
    get_target_property(dir ${lib} KR7_INTERNALS_DIR)
    target_include_directories(${target} PRIVATE ${dir})
  endforeach()
endfunction()

# kr7_library(<name> [DEPS ...] [EXCLUDE_DIRS ...] [PRIVATE_HEADERS ...]): a
# static library of every *.cpp below the current folder, except files named
# main.cpp or *_main.cpp (programs). Its headers are public unless listed in
# PRIVATE_HEADERS.
function(kr7_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE_DIRS;PRIVATE_HEADERS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(/main\\.cpp|_main\\.cpp)$")
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${d}/")
  endforeach()
  if(NOT srcs)
    set(srcs ${KR7_ROOT_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  kr7_target_defaults(${name})
  kr7_public_headers(${name} EXCLUDE_DIRS ${ARG_EXCLUDE_DIRS} PRIVATE_HEADERS ${ARG_PRIVATE_HEADERS})
  target_link_libraries(${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_DEPS})
endfunction()

# kr7_program(<name> SOURCES ... DEPS ...)
function(kr7_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kr7_target_defaults(${name})
  kr7_include_folder(${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KR7_PROGRAMS ${name})
endfunction()

# kr7_test(<name> SOURCES ... DEPS ... [INTERNALS lib...] [LABELS ...] [CONCURRENCY])
# A GoogleTest program registered with CTest. Tests see the test folders and
# the public headers of what they link; INTERNALS names the libraries whose
# private headers a white-box test reads. Tests labelled "concurrency" are
# also built in the ThreadSanitizer build; the others are skipped there.
function(kr7_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "TIMEOUT" "SOURCES;DEPS;LABELS;INTERNALS" ${ARGN})
  if(KR7_ONLY_CONCURRENCY AND NOT ARG_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kr7_target_defaults(${name})
  kr7_include_folder(${name} ${KR7_ROOT_DIR}/tests)
  kr7_internals(${name} ${ARG_INTERNALS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads ${ARG_DEPS})
  set(labels ${ARG_LABELS})
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
    set_property(GLOBAL APPEND PROPERTY KR7_CONCURRENCY_TESTS ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "KR7_BUILD_DIR=${CMAKE_BINARY_DIR};KR7_SOURCE_DIR=${KR7_ROOT_DIR}")
endfunction()

# kr7_fuzzer(<name> SOURCES ... DEPS ... [CORPUS dir])
function(kr7_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT KR7_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kr7_target_defaults(${name})
  kr7_include_folder(${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE Threads::Threads ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KR7_FUZZERS "${name}|${ARG_CORPUS}")
endfunction()

# kr7_bench(<name> SOURCES ... DEPS ...)
function(kr7_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kr7_target_defaults(${name})
  kr7_include_folder(${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads kr7_benchkit ${ARG_DEPS})
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt.
macro(kr7_add_subfolders)
  file(GLOB _kr7_subs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_kr7_sub IN LISTS _kr7_subs)
    if(IS_DIRECTORY ${_kr7_sub} AND EXISTS ${_kr7_sub}/CMakeLists.txt)
      add_subdirectory(${_kr7_sub})
    endif()
  endforeach()
endmacro()
