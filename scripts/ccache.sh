# Sourced by the scripts that configure builds: every build goes through ccache, with its cache in
# this clone (build-ccache) and paths taken relative to the clone, so that folders that compile the
# same sources with the same flags (build-system and build-release) share those objects. Depend
# mode reads the headers from the compiler's dependency file instead of preprocessing twice. The
# variables override any ccache configuration of the user's.
export CCACHE_DIR="$PWD/build-ccache" CCACHE_BASEDIR="$PWD" CCACHE_DEPEND=1
ccache_launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
