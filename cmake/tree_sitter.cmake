# The tree-sitter runtime and the grammars compiled into the module, from the
# pinned source distributions that scripts/setup.sh fetches into the cache
# (cmake/tree_sitter_sources.txt). They form one static library, compiled once
# with optimisation and without the sanitizer flags of the rest of the build:
# the generated parser tables are large, and they are not ours to check.
# Only the module (through the glue) and the benchmarks link it.

set(OMBRIX_TREE_SITTER_CACHE "$ENV{OMBRIX_TREE_SITTER_CACHE}" CACHE PATH
  "Directory holding the tree-sitter source distributions (scripts/setup.sh fills it)")
if(NOT OMBRIX_TREE_SITTER_CACHE)
  set(OMBRIX_TREE_SITTER_CACHE "${CMAKE_SOURCE_DIR}/.cache/tree-sitter")
endif()
set(_ts_unpacked "${CMAKE_BINARY_DIR}/tree-sitter")

# Unpacks <cache>/<stem>.tar.gz once; sets out_dir to the unpacked tree.
function(_ombrix_ts_unpack stem out_dir)
  set(archive "${OMBRIX_TREE_SITTER_CACHE}/${stem}.tar.gz")
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "tree-sitter source ${archive} is missing: run scripts/setup.sh")
  endif()
  set(dir "${_ts_unpacked}/${stem}")
  file(SHA256 "${archive}" digest)
  if(NOT EXISTS "${dir}.stamp" OR NOT EXISTS "${dir}")
    set(stale "")
  else()
    file(READ "${dir}.stamp" stale)
  endif()
  if(NOT stale STREQUAL digest)
    file(REMOVE_RECURSE "${dir}")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${_ts_unpacked}")
    file(WRITE "${dir}.stamp" "${digest}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${archive}")
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

_ombrix_ts_unpack(tree-sitter-0.25.2 _ts_runtime)
_ombrix_ts_unpack(tree-sitter-0.23.2 _ts_runtime_abi14)
set(_ts_core "${_ts_runtime}/tree_sitter/core/lib")

# The generic grammar headers (parser.h, alloc.h, array.h and the assert
# macro array.h uses) of each ABI, for
# grammars whose distribution lacks them: an ABI-14 parser.c does not compile
# against the ABI-15 header.
foreach(abi 14 15)
  if(abi EQUAL 14)
    set(src "${_ts_runtime_abi14}/tree_sitter/core/lib/src")
  else()
    set(src "${_ts_core}/src")
  endif()
  set(dst "${_ts_unpacked}/headers-abi${abi}/tree_sitter")
  file(MAKE_DIRECTORY "${dst}")
  foreach(h parser.h alloc.h array.h ts_assert.h)
    configure_file("${src}/${h}" "${dst}/${h}" COPYONLY)
  endforeach()
endforeach()

# Built only when a target that links it is (the module, the benchmarks).
add_library(ombrix_tree_sitter STATIC EXCLUDE_FROM_ALL "${_ts_core}/src/lib.c")
set_source_files_properties("${_ts_core}/src/lib.c" PROPERTIES
  INCLUDE_DIRECTORIES "${_ts_core}/src;${_ts_core}/include")
target_include_directories(ombrix_tree_sitter PUBLIC "${_ts_core}/include")

# Each grammar: <distribution stem>.
set(OMBRIX_TREE_SITTER_GRAMMARS
  tree_sitter_python-0.23.6 tree_sitter_rust-0.24.2 tree_sitter_go-0.25.0
  tree_sitter_javascript-0.25.0 tree_sitter_c-0.24.2 tree_sitter_cpp-0.23.4
  tree_sitter_c_sharp-0.23.1 tree_sitter_java-0.23.5 tree_sitter_css-0.23.2
  tree_sitter_swift-0.7.4 tree_sitter_dart_orchard-0.7.0)
foreach(stem IN LISTS OMBRIX_TREE_SITTER_GRAMMARS)
  _ombrix_ts_unpack(${stem} dir)
  file(STRINGS "${dir}/src/parser.c" abi_line REGEX "^#define LANGUAGE_VERSION [0-9]+" LIMIT_COUNT 1)
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" abi "${abi_line}")
  if(NOT abi MATCHES "^1[345]$")
    message(FATAL_ERROR "${stem}: grammar ABI '${abi}' is not one the runtime accepts (13 to 15)")
  endif()
  set(sources "${dir}/src/parser.c")
  if(EXISTS "${dir}/src/scanner.c")
    list(APPEND sources "${dir}/src/scanner.c")
  endif()
  # The grammar's own tree_sitter/ headers, when shipped, win: a quoted include
  # looks beside the including file first.
  # Some scanners call assert() and leave its header to the grammar headers
  # they shipped with, which the runtime's headers do not include.
  set_source_files_properties(${sources} PROPERTIES
    INCLUDE_DIRECTORIES "${dir}/src;${_ts_unpacked}/headers-abi${abi}"
    COMPILE_OPTIONS "-include;assert.h")
  target_sources(ombrix_tree_sitter PRIVATE ${sources})
endforeach()

set_target_properties(ombrix_tree_sitter PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  C_VISIBILITY_PRESET hidden)
# Replaces (not appends to) the directory's options, which carry the
# sanitizer flags of a sanitized build.
# Warnings are the grammar authors' business, but a call to an undeclared
# function would only fail when the module is loaded.
set_property(TARGET ombrix_tree_sitter PROPERTY COMPILE_OPTIONS -O2 -g0 -w
  -Werror=implicit-function-declaration)
# The runtime's parse loop (lexer driver, stack, subtree summaries) is most
# of a code-tree build: at -O3, as the grammar bindings' own wheels build it.
# The grammars' tables stay at -O2 (their parser.c files are large, and -O3
# gains nothing on tables but compile time).
set_property(SOURCE "${_ts_core}/src/lib.c" APPEND PROPERTY COMPILE_OPTIONS -O3)
target_compile_definitions(ombrix_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

# The engine's code-tree sources need only the runtime's API header.
add_library(ombrix_tree_sitter_api INTERFACE)
target_include_directories(ombrix_tree_sitter_api INTERFACE "${_ts_core}/include")
