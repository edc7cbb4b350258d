#include "inference/heap.hpp"

#include <malloc.h>

namespace korvelcore {

void keep_freed_memory() {
    // A function-local static: set once, and safely when several threads enter together.
    static const bool kept = (mallopt(M_MMAP_THRESHOLD, 1 << 30),
                              mallopt(M_TRIM_THRESHOLD, 1 << 30), mallopt(M_ARENA_MAX, 1), true);
    (void)kept;
}

} // namespace korvelcore
