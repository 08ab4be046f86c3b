/*
 * Wraps glibc's malloc_trim; with other C libraries the function is empty.
 */
#include "free_memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace mireval {

void trim_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace mireval
