# Build conventions shared by every package.
#
# kivo_package(NAME <name> LAYER <layer> SUMMARY "<one line>"
#              [DEPS <targets...>] [TEST_DEPS <targets...>] [EXCLUDE <files...>]
#              [SUBDIRS <folders...>])
#   One folder is one library, kivo_<name>, made of every *.cc in the folder
#   and in its SUBDIRS (folders that group the package's files, no packages
#   of their own) except tests (*_test.cc), benchmarks (*_bench.cc), fuzz
#   targets (*_fuzz.cc) and programs (*_main.cc). Its tests are linked into one
#   binary, <name>_test, registered with CTest and labelled with the package.
#   Benchmarks become <name>_bench_<file>, fuzz targets <name>_fuzz_<file>.
#   LAYER is one of KIVO_LAYERS (cmake/layers.cmake); a package may use its
#   own layer and the ones below it, never one above. SUMMARY says what the
#   package does in at most 100 characters (no '|', ';' or line break): it
#   is the package's row in the README's Layout table
#   (scripts/package-map.sh writes it there).
#
# kivo_check_layers() fails the configure on a link that goes upward or a
# package without a usable summary; the "layers" test
# (cmake/check_layers.cmake) does the same for #include lines and checks
# that README.md's tables are the ones the summaries make.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(KIVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Flags for the test programs' own files only, after the tree's. The sanitizer
# trees build them at -Og: optimising a test file's expanded assertions was
# half of its compile time, and the code under test, in the libraries, keeps
# the tree's level.
set(KIVO_TEST_CODE_FLAGS "" CACHE STRING "Compile options for test files only")
# Test files compiled together, this many to a unit (1: each on its own). A
# test file's own code is a fraction of what compiling it costs: most is
# the code every test file instantiates again from the same headers
# (GoogleTest's assertions, the JSON library, the standard containers),
# which a unit of several files compiles once. The sanitizer trees of
# `make test` use 4 (a unit of four needs about 1.7 GB, fifteen at once fit
# a 24 GB machine); a developer's tree keeps 1, where an edit recompiles
# one file.
set(KIVO_TEST_BATCH "1" CACHE STRING "Test files compiled as one unit in the test programs")
# The test files a unit leaves out (cmake/test_alone.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/test_alone.cmake)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KIVO_THREAD_SAFETY)
  list(APPEND KIVO_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

if(KIVO_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz programs link the
  # libFuzzer driver. The tree is a Debug tree for the thread-safety check;
  # what the fuzz targets run is optimised by kivo_optimise_fuzz_targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # No redzones around globals in the test tree: every string literal of
    # every header a file includes got a redzone, a descriptor and its
    # relocations, over a third of each object and half of each program,
    # and the tree outgrew the disk of a CI machine. Heap, stack and
    # use-after-scope checks stay; the fuzz tree, which runs the decoders
    # of outside bytes, keeps its global checks.
    add_compile_options(--param=asan-globals=0)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# What is wrong with a package's SUMMARY, or nothing. package_map.cmake
# holds the same rule for the summaries it reads from the CMakeLists.txt
# files themselves.
function(kivo_summary_problem text out)
  string(LENGTH "${text}" _len)
  if(_len EQUAL 0)
    set(${out} "has no SUMMARY \"<what the package does>\"" PARENT_SCOPE)
  elseif(_len GREATER 100)
    set(${out} "has a SUMMARY of ${_len} characters (at most 100)" PARENT_SCOPE)
  elseif(text MATCHES "[|\n]")
    set(${out} "has a SUMMARY with a '|' or a line break" PARENT_SCOPE)
  else()
    # A ';' splits the argument before it gets here; the "layers" test
    # refuses it in the CMakeLists.txt text.
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(kivo_package)
  cmake_parse_arguments(P "" "NAME;LAYER;SUMMARY" "DEPS;TEST_DEPS;EXCLUDE;TEST_GROUPS;SUBDIRS" ${ARGN})
  if(NOT P_LAYER IN_LIST KIVO_LAYERS)
    message(FATAL_ERROR "kivo_package(${P_NAME}): LAYER must be one of ${KIVO_LAYERS}, got '${P_LAYER}'")
  endif()
  kivo_summary_problem("${P_SUMMARY}" _problem)
  if(_problem)
    set_property(GLOBAL APPEND_STRING PROPERTY KIVO_SUMMARY_PROBLEMS
                 "\n  ${CMAKE_CURRENT_LIST_FILE}: kivo_package(${P_NAME}) ${_problem}")
  endif()
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d IN LISTS P_SUBDIRS)
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${_globs})
  set(_lib "")
  set(_tests "")
  set(_benches "")
  set(_fuzz "")
  foreach(f IN LISTS _all)
    get_filename_component(n ${f} NAME)
    if(n IN_LIST P_EXCLUDE)
      continue()
    elseif(n MATCHES "_test\\.cc$")
      list(APPEND _tests ${f})
    elseif(n MATCHES "_bench\\.cc$")
      list(APPEND _benches ${f})
    elseif(n MATCHES "_fuzz\\.cc$")
      list(APPEND _fuzz ${f})
    elseif(n MATCHES "_main\\.cc$")
      # programs are declared by the folder itself
    else()
      list(APPEND _lib ${f})
    endif()
  endforeach()

  set(_target kivo_${P_NAME})
  if(_lib)
    add_library(${_target} STATIC ${_lib})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${_target} PRIVATE ${KIVO_WARNINGS})
    target_link_libraries(${_target} PUBLIC ${P_DEPS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_target} INTERFACE ${P_DEPS})
  endif()
  add_library(kivo::${P_NAME} ALIAS ${_target})
  set_property(TARGET ${_target} PROPERTY KIVO_LAYER ${P_LAYER})
  set_property(GLOBAL APPEND PROPERTY KIVO_LAYER_TARGETS ${_target})
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KIVO_LAYER_MAP "${_dir}=${P_LAYER}")

  if(KIVO_TESTS AND _tests AND NOT KIVO_FUZZ)
    kivo_test_units(${P_NAME}_test _units ${_tests})
    add_executable(${P_NAME}_test ${_units})
    target_compile_options(${P_NAME}_test PRIVATE ${KIVO_WARNINGS} ${KIVO_TEST_CODE_FLAGS})
    target_link_libraries(${P_NAME}_test PRIVATE ${_target} ${P_TEST_DEPS} GTest::gmock kivo_test_main)
    if(P_TEST_GROUPS)
      # A long test program runs as several CTest tests, one per group of
      # suites (GoogleTest filters) and one for every suite no group names,
      # so its share of a parallel run is its longest group, not its sum,
      # and a new suite is never left out. Filters rather than GoogleTest's
      # sharding variables: those would reach the test programs that
      # these tests start from their own binary. Each group starts services
      # and displays of its own, so it counts as two of CTest's slots.
      set(_index 0)
      set(_named "")
      set(_named_sep "")
      foreach(g IN LISTS P_TEST_GROUPS)
        math(EXPR _index "${_index} + 1")
        add_test(NAME ${P_NAME}.${_index} COMMAND ${P_NAME}_test --gtest_brief=1 --gtest_filter=${g})
        set_tests_properties(${P_NAME}.${_index} PROPERTIES LABELS ${P_NAME} TIMEOUT 900 COST 1000 PROCESSORS 2)
        string(APPEND _named "${_named_sep}${g}")
        set(_named_sep ":")
      endforeach()
      add_test(NAME ${P_NAME}.rest COMMAND ${P_NAME}_test --gtest_brief=1 --gtest_filter=-${_named})
      set_tests_properties(${P_NAME}.rest PROPERTIES LABELS ${P_NAME} TIMEOUT 900 COST 1000 PROCESSORS 2)
    else()
      add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test --gtest_brief=1)
      set_tests_properties(${P_NAME} PROPERTIES LABELS ${P_NAME} TIMEOUT 900)
    endif()
  endif()

  if(KIVO_BENCH)
    foreach(b IN LISTS _benches)
      get_filename_component(bn ${b} NAME_WE)
      add_executable(${bn} ${b})
      target_compile_options(${bn} PRIVATE ${KIVO_WARNINGS})
      target_link_libraries(${bn} PRIVATE ${_target} ${P_TEST_DEPS} benchmark::benchmark)
    endforeach()
  endif()

  if(KIVO_FUZZ)
    get_property(_deferred DIRECTORY PROPERTY KIVO_CHECK_TWINS_DEFERRED)
    if(NOT _deferred)
      set_property(DIRECTORY PROPERTY KIVO_CHECK_TWINS_DEFERRED TRUE)
      cmake_language(DEFER CALL kivo_check_twins_of_folder)
    endif()
    foreach(z IN LISTS _fuzz)
      get_filename_component(zn ${z} NAME_WE)
      add_executable(${zn} ${z})
      target_link_options(${zn} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${zn} PRIVATE ${_target})
      set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_TARGETS ${zn})
    endforeach()
  endif()
endfunction()

# In the fuzz tree, unoptimised code runs the fuzzers several times slower,
# but -O1 with the sanitizers costs about twice the compile time. So only
# the fuzz targets and the libraries they link (directly or through other
# libraries) are built at -O1, with line tables, which are enough for the
# sanitizers' stack traces; the programs and the libraries only they use
# are there for the thread-safety check alone and are checked without code
# (kivo_check_rest_without_code). Call once every package is declared.
function(kivo_optimise_fuzz_targets)
  get_property(_todo GLOBAL PROPERTY KIVO_FUZZ_TARGETS)
  set(_seen "")
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t})
      continue()
    endif()
    get_target_property(_real ${_t} ALIASED_TARGET)
    if(_real)
      set(_t ${_real})
    endif()
    get_target_property(_imported ${_t} IMPORTED)
    if(_t IN_LIST _seen OR _imported)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${_t} PRIVATE -O1 -gline-tables-only)
      get_target_property(_deps ${_t} LINK_LIBRARIES)
      if(_deps)
        list(APPEND _todo ${_deps})
      endif()
    endif()
    get_target_property(_ideps ${_t} INTERFACE_LINK_LIBRARIES)
    if(_ideps)
      list(APPEND _todo ${_ideps})
    endif()
  endwhile()
  kivo_check_rest_without_code("${_seen}")
endfunction()

# The rest of the fuzz tree (the programs, the libraries only they use, the
# tests' helper libraries) is there for the thread-safety check alone, which
# is clang's analysis of each file and needs none of its code: those files
# are checked without code generation (-fsyntax-only, some 60 % of a full
# compile, cached like one), and nothing of them is archived or linked.
# Every target of the tree has a twin, `<target>_check`, an object library
# of its files with its flags and links (so the same flags reach the
# compiler, those its dependencies pass on among them) and -fsyntax-only,
# made once its folder is read (kivo_package defers it); the twins of the
# targets no fuzz target links replace them in the default build. The files a build step generates (the
# tables the tree's own generators write, no code that takes a lock) are
# not checked.
function(kivo_check_twins_of_folder)
  get_property(_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY KIVO_CHECKED_TARGETS ${_t})
    get_target_property(_srcs ${_t} SOURCES)
    set(_files "")
    foreach(_s IN LISTS _srcs)
      if(_s MATCHES "^\\$<" OR NOT _s MATCHES "\\.(cc|c)$")
        continue()
      endif()
      get_source_file_property(_generated ${_s} GENERATED)
      if(NOT _generated)
        list(APPEND _files ${_s})
      endif()
    endforeach()
    if(NOT _files)
      continue()
    endif()
    set(_check ${_t}_check)
    add_library(${_check} OBJECT EXCLUDE_FROM_ALL ${_files})
    foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_target_property(_value ${_t} ${_prop})
      if(_value)
        set_property(TARGET ${_check} PROPERTY ${_prop} "${_value}")
      else()
        set_property(TARGET ${_check} PROPERTY ${_prop} "")
      endif()
    endforeach()
    target_compile_options(${_check} PRIVATE -fsyntax-only)
    get_target_property(_links ${_t} LINK_LIBRARIES)
    if(_links)
      target_link_libraries(${_check} PRIVATE ${_links})
    endif()
    # Steps the target waits for that are no build of another target (a
    # check of generated tables).
    get_target_property(_waits ${_t} MANUALLY_ADDED_DEPENDENCIES)
    foreach(_w IN LISTS _waits)
      if(TARGET ${_w})
        get_target_property(_wtype ${_w} TYPE)
        if(_wtype STREQUAL "UTILITY")
          add_dependencies(${_check} ${_w})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

function(kivo_check_rest_without_code fuzz_closure)
  get_property(_targets GLOBAL PROPERTY KIVO_CHECKED_TARGETS)
  foreach(_t IN LISTS _targets)
    if(NOT _t IN_LIST fuzz_closure)
      set_property(TARGET ${_t} PROPERTY EXCLUDE_FROM_ALL TRUE)
      if(TARGET ${_t}_check)
        set_property(TARGET ${_t}_check PROPERTY EXCLUDE_FROM_ALL FALSE)
      endif()
    endif()
  endforeach()
endfunction()

# Links that go upward and are known, each with its reason. An entry is
# "<target>><dependency>"; remove it once the edge is gone.
set(KIVO_LAYER_LINK_EXCEPTIONS
  # localconfig derives the engine's settings record (derived.h), which
  # still lives in the engine.
  "kivo_localconfig>kivo_engine"
)

# Fails the configure when a package has no usable summary or links a
# package of a higher layer. Call once every package is declared; also writes the folder-to-layer map
# that the include check reads.
function(kivo_check_layers)
  get_property(_summaries GLOBAL PROPERTY KIVO_SUMMARY_PROBLEMS)
  if(_summaries)
    message(FATAL_ERROR "Packages without a usable summary (see kivo_package in cmake/Kivo.cmake):${_summaries}")
  endif()
  get_property(_targets GLOBAL PROPERTY KIVO_LAYER_TARGETS)
  set(_bad "")
  foreach(_t IN LISTS _targets)
    get_target_property(_layer ${_t} KIVO_LAYER)
    list(FIND KIVO_LAYERS ${_layer} _rank)
    get_target_property(_type ${_t} TYPE)
    set(_deps "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_d ${_t} LINK_LIBRARIES)
      if(_d)
        list(APPEND _deps ${_d})
      endif()
    endif()
    get_target_property(_d ${_t} INTERFACE_LINK_LIBRARIES)
    if(_d)
      list(APPEND _deps ${_d})
    endif()
    list(REMOVE_DUPLICATES _deps)
    foreach(_dep IN LISTS _deps)
      if(NOT TARGET ${_dep})
        continue()
      endif()
      get_target_property(_real ${_dep} ALIASED_TARGET)
      if(_real)
        set(_dep ${_real})
      endif()
      get_target_property(_dlayer ${_dep} KIVO_LAYER)
      if(NOT _dlayer)
        continue()  # a system library
      endif()
      list(FIND KIVO_LAYERS ${_dlayer} _drank)
      if(_drank GREATER _rank AND NOT "${_t}>${_dep}" IN_LIST KIVO_LAYER_LINK_EXCEPTIONS)
        string(APPEND _bad "\n  ${_t} (${_layer}) links ${_dep} (${_dlayer})")
      endif()
    endforeach()
  endforeach()
  if(_bad)
    message(FATAL_ERROR "Links that go up a layer (see KIVO_LAYERS in cmake/layers.cmake):${_bad}")
  endif()
  get_property(_map GLOBAL PROPERTY KIVO_LAYER_MAP)
  list(JOIN _map "\n" _text)
  file(WRITE ${PROJECT_BINARY_DIR}/kivo_layers.txt "${_text}\n")
endfunction()

# What a test file declares at file scope (its lines that start in the first
# column: helpers, fixtures, constants, using-declarations) into `names`, its
# using-declarations whole into `usings`, and every plain word of the file
# into `words`. A later file of one unit sees these names: one that uses a name
# an earlier file declares would not compile (a second definition) or would
# quietly reach another function than alone (a second overload, a
# using-declaration that adds one), so it starts a unit of its own; the same
# using-declaration in both is the same name.
function(kivo_test_file_scope file names usings words)
  file(STRINGS ${file} _lines REGEX "^[A-Za-z]")
  set(_names "")
  set(_usings "")
  foreach(l IN LISTS _lines)
    if(l MATCHES "^(namespace|TEST|TYPED_TEST|INSTANTIATE|REGISTER|template|extern|static_assert|using namespace)")
      continue()
    elseif(l MATCHES "^MATCHER[A-Z0-9_]*\\(([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND _names ${CMAKE_MATCH_1})
    elseif(l MATCHES "^using ([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)) *;")
      list(APPEND _names ${CMAKE_MATCH_2})
      list(APPEND _usings ${CMAKE_MATCH_1})
    elseif(l MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) *=")
      list(APPEND _names ${CMAKE_MATCH_1})
    elseif(l MATCHES "^(struct|class|enum class|enum|union) ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND _names ${CMAKE_MATCH_2})
    else()
      # A function or a variable: the last word before its parameters,
      # initialiser or end.
      string(REGEX MATCH "^[^(=;{[]*" _head "${l}")
      if(_head MATCHES "([A-Za-z_][A-Za-z0-9_]*) *$")
        list(APPEND _names ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  # Its words but those that name a member or something qualified (after
  # "::", "." or "->"): only a plain name reaches a file-scope declaration.
  file(READ ${file} _text)
  string(REGEX REPLACE "(::|[.]|->)[A-Za-z_][A-Za-z0-9_]*" "" _plain "${_text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _words "${_plain}")
  list(REMOVE_DUPLICATES _words)
  list(REMOVE_DUPLICATES _names)
  set(${names} ${_names} PARENT_SCOPE)
  set(${usings} ${_usings} PARENT_SCOPE)
  set(${words} ${_words} PARENT_SCOPE)
endfunction()

# Whether `file`, or a header of the tree it includes, includes the X11
# headers, whose macros (Status, Bool, None) would break the headers and
# code of the files after it in a unit: such a file is compiled on its own.
function(kivo_test_includes_x11 file out)
  file(STRINGS ${file} _lines REGEX "^#include [<\"]")
  foreach(l IN LISTS _lines)
    if(l MATCHES "^#include <X11/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    elseif(l MATCHES "^#include \"([^\"]+)\"")
      set(_header ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      if(EXISTS ${_header})
        file(STRINGS ${_header} _x REGEX "^#include <X11/")
        if(_x)
          set(${out} TRUE PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The sources `program` is compiled from for its test files (ARGN, absolute
# paths) into `out`: the files themselves, or with KIVO_TEST_BATCH above 1
# generated units that include up to KIVO_TEST_BATCH of them, in order, a
# file that uses a name declared at file scope by one already in the unit
# starting the next (kivo_test_file_scope; those KIVO_TEST_ALONE names,
# files with conditional preprocessor lines and files that bring in the X11
# headers are compiled on their own). A unit
# names its files relative to the source tree, which every target has on its
# include path, so that the compiler cache finds a unit again from another
# checkout of the tree. A unit is written again only when its list changes.
function(kivo_test_units program out)
  set(_files ${ARGN})
  if(KIVO_TEST_BATCH LESS_EQUAL 1 OR NOT _files)
    set(${out} ${_files} PARENT_SCOPE)
    return()
  endif()
  list(SORT _files)
  set(_units "")
  set(_content "")
  set(_names "")
  set(_count 0)
  set(_index 0)
  set(_usings "")
  set(_pp "")
  # A sentinel past the last file closes the last unit.
  foreach(f IN LISTS _files ITEMS "")
    set(_alone FALSE)
    set(_seen FALSE)
    if(f)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${f})
      file(STRINGS ${f} _conditional REGEX "^#(if|el|endif)")
      kivo_test_includes_x11(${f} _x11)
      if(_rel IN_LIST KIVO_TEST_ALONE OR _conditional OR _x11)
        set(_alone TRUE)
      else()
        kivo_test_file_scope(${f} _own _own_usings _words)
        file(STRINGS ${f} _own_pp REGEX "^#(include|define|undef)")
        # Does it use a name an earlier file of the unit declares (other
        # than by the same using-declaration)?
        foreach(n IN LISTS _names)
          if(n IN_LIST _words)
            set(_same FALSE)
            foreach(u IN LISTS _own_usings)
              if(u IN_LIST _usings AND u MATCHES "::${n}$")
                set(_same TRUE)
              endif()
            endforeach()
            if(NOT _same)
              set(_seen TRUE)
              break()
            endif()
          endif()
        endforeach()
      endif()
    endif()
    if(_count GREATER 0 AND (NOT f OR _seen OR _count EQUAL KIVO_TEST_BATCH))
      set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${program}_unit_${_index}.cc)
      file(CONFIGURE OUTPUT ${_unit}
           CONTENT "// Test files compiled as one unit (KIVO_TEST_BATCH): first what each\n// includes and defines, in order, so that no header is compiled after\n// another file's own names; then the files.\n${_pp}\n${_content}" @ONLY)
      list(APPEND _units ${_unit})
      set(_content "")
      set(_pp "")
      set(_names "")
      set(_usings "")
      set(_count 0)
      math(EXPR _index "${_index} + 1")
    endif()
    if(NOT f)
      break()
    elseif(_alone)
      list(APPEND _units ${f})
    else()
      string(APPEND _content "#include \"${_rel}\"\n")
      foreach(l IN LISTS _own_pp)
        string(APPEND _pp "${l}\n")
      endforeach()
      list(APPEND _names ${_own})
      list(APPEND _usings ${_own_usings})
      math(EXPR _count "${_count} + 1")
    endif()
  endforeach()
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

# A package's test program cut down to some of its test files (ARGN), built
# only when named: the ThreadSanitizer tree runs a few packages' thread
# tests alone and so need not compile the rest of their tests.
function(kivo_test_subset package program)
  if(KIVO_TESTS AND TARGET ${package}_test)
    set(_files "")
    foreach(f IN LISTS ARGN)
      get_filename_component(_abs ${f} ABSOLUTE)
      list(APPEND _files ${_abs})
    endforeach()
    kivo_test_units(${program} _units ${_files})
    add_executable(${program} EXCLUDE_FROM_ALL ${_units})
    target_compile_options(${program} PRIVATE ${KIVO_WARNINGS} ${KIVO_TEST_CODE_FLAGS})
    get_target_property(_libs ${package}_test LINK_LIBRARIES)
    target_link_libraries(${program} PRIVATE ${_libs})
  endif()
endfunction()
