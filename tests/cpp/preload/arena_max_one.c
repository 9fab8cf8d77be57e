// A host that keeps every thread in one heap arena: preloaded, it calls mallopt(M_ARENA_MAX, 1)
// before any thread is made.
#include <malloc.h>

__attribute__((constructor)) static void one_arena(void) { mallopt(M_ARENA_MAX, 1); }
