# Sourced by the scripts that work on a build directory; not run by itself.
#
# build_settings BUILD: the settings that BUILD was configured with. Exports
# CROSS_COMPILE (the caller's own value wins) and sets ram_size, the RAM
# size the loader's code was compiled for; fails when BUILD has none.
build_settings() {
    local cache=$1/CMakeCache.txt
    if [ -z "${CROSS_COMPILE:-}" ] && [ -f "$cache" ]; then
        CROSS_COMPILE=$(sed -n 's/^CROSS_COMPILE:[A-Z]*=//p' "$cache")
    fi
    export CROSS_COMPILE=${CROSS_COMPILE:-mips-linux-gnu-}
    ram_size=$(sed -n 's/^RAM_SIZE:[A-Z]*=//p' "$cache" 2>/dev/null || true)
    [ -n "$ram_size" ]
}
