# The compiler cache settings every build script shares (CMakeLists.txt
# compiles through ccache whenever it is installed). Sourced, not run;
# expects $here, the checkout. Values already in the environment win.
export CCACHE_DIR="${CCACHE_DIR:-$here/.ccache}"
# The precompiled headers: the cache may reuse an object compiled against
# one only when it ignores the header's time stamps and macro list (without
# this every compile that reads one goes uncached).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
