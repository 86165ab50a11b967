/* A failing allocator for the allocation-failure tests. Preloaded into an
 * interpreter (LD_PRELOAD), it stands in front of malloc, calloc, realloc,
 * reallocarray, posix_memalign, aligned_alloc, memalign, valloc and pvalloc and
 * passes every request on to the allocator that follows it in the process (the C
 * library's, or a sanitizer's when one is preloaded after this file), until a test
 * arms it through the two functions at the end. operator new and new[] need no hook
 * of their own: libstdc++ calls malloc (and aligned_alloc for over-aligned types)
 * through its PLT, so they fail with the requests they make. (AddressSanitizer's
 * runtime brings an operator new of its own, which this file does not see.)
 *
 * Armed, it counts the requests of every thread and lets through the number it was
 * given; then it fails the next request only (one-shot) or every request from there
 * on (sticky), until it is disarmed. A failed request returns what the allocator
 * returns when memory runs out: a null pointer with errno ENOMEM, or ENOMEM from
 * posix_memalign. realloc to size 0 frees and is not counted.
 *
 * Built by the Python tests with the system's C compiler (cc -shared -fPIC -O2 ... -ldl)
 * and preloaded, and linked into the C++ allocation-failure tests (with
 * failing_new.cpp, which sends operator new to malloc). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdalign.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef void* (*malloc_function)(size_t);
typedef void* (*calloc_function)(size_t, size_t);
typedef void* (*realloc_function)(void*, size_t);
typedef void (*free_function)(void*);
typedef int (*posix_memalign_function)(void**, size_t, size_t);
typedef void* (*aligned_alloc_function)(size_t, size_t);
typedef void* (*memalign_function)(size_t, size_t);
typedef void* (*valloc_function)(size_t);

/* The functions of the allocator that follows this one. */
static struct {
    malloc_function malloc;
    calloc_function calloc;
    realloc_function realloc;
    free_function free;
    posix_memalign_function posix_memalign;
    aligned_alloc_function aligned_alloc;
    memalign_function memalign;
    valloc_function valloc;
    valloc_function pvalloc;
} next;

/* dlsym may allocate while the functions above are being looked up. Those requests
 * are served from this buffer, never freed, each block preceded by its size so
 * that realloc can copy it out. */
#define BOOTSTRAP_BYTES (64 * 1024)
#define BOOTSTRAP_HEADER 16
static alignas(16) unsigned char bootstrap[BOOTSTRAP_BYTES];
static size_t bootstrap_used;
/* Set while the lookups run. They run once, while the process loads its libraries
 * and has one thread; no thread-local variable is used, as its first access may
 * itself allocate or need the dynamic loader. */
static int resolving;

static void* bootstrap_allocate(size_t size) {
    size_t rounded = (size + 15) & ~(size_t)15;
    if (size > BOOTSTRAP_BYTES || BOOTSTRAP_BYTES - bootstrap_used < rounded + BOOTSTRAP_HEADER) {
        errno = ENOMEM;
        return NULL;
    }
    unsigned char* block = bootstrap + bootstrap_used + BOOTSTRAP_HEADER;
    memcpy(block - sizeof size, &size, sizeof size);
    bootstrap_used += rounded + BOOTSTRAP_HEADER;
    return block;  /* the buffer is static, so zeroed, and no block is reused */
}

static int in_bootstrap(const void* pointer) {
    const unsigned char* byte = pointer;
    return byte >= bootstrap && byte < bootstrap + BOOTSTRAP_BYTES;
}

/* Looks up the next allocator's functions; false while a lookup is under way on
 * this thread (the caller then serves its request from the bootstrap buffer). */
static int resolved(void) {
    if (next.free != NULL) return 1;
    if (resolving) return 0;
    resolving = 1;
    next.malloc = (malloc_function)dlsym(RTLD_NEXT, "malloc");
    next.calloc = (calloc_function)dlsym(RTLD_NEXT, "calloc");
    next.realloc = (realloc_function)dlsym(RTLD_NEXT, "realloc");
    next.posix_memalign = (posix_memalign_function)dlsym(RTLD_NEXT, "posix_memalign");
    next.aligned_alloc = (aligned_alloc_function)dlsym(RTLD_NEXT, "aligned_alloc");
    next.memalign = (memalign_function)dlsym(RTLD_NEXT, "memalign");
    next.valloc = (valloc_function)dlsym(RTLD_NEXT, "valloc");
    next.pvalloc = (valloc_function)dlsym(RTLD_NEXT, "pvalloc");
    /* Set last: it marks the others as ready. */
    next.free = (free_function)dlsym(RTLD_NEXT, "free");
    resolving = 0;
    return next.free != NULL;
}

__attribute__((constructor)) static void resolve_at_load(void) { (void)resolved(); }

enum { DISARMED, ONE_SHOT, STICKY };

static atomic_int mode = DISARMED;
/* Requests still let through; the request that finds it at 0 fails. */
static atomic_long allowed_left;
static atomic_long failures;

/* Whether this request fails; counts it while armed. */
static int fail_now(void) {
    int current = atomic_load_explicit(&mode, memory_order_relaxed);
    if (current == DISARMED) return 0;
    long left = atomic_fetch_sub_explicit(&allowed_left, 1, memory_order_relaxed);
    if (left > 0) return 0;
    if (left < 0 && current == ONE_SHOT) return 0;
    atomic_fetch_add_explicit(&failures, 1, memory_order_relaxed);
    return 1;
}

EXPORT void* malloc(size_t size) {
    if (!resolved()) return bootstrap_allocate(size);
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
    if (!resolved()) {
        if (size != 0 && count > SIZE_MAX / size) {
            errno = ENOMEM;
            return NULL;
        }
        return bootstrap_allocate(count * size);
    }
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.calloc(count, size);
}

EXPORT void free(void* pointer) {
    if (pointer == NULL || in_bootstrap(pointer)) return;
    if (resolved()) next.free(pointer);
}

EXPORT void* realloc(void* pointer, size_t size) {
    if (in_bootstrap(pointer)) {
        size_t old_size;
        memcpy(&old_size, (unsigned char*)pointer - sizeof old_size, sizeof old_size);
        void* moved = malloc(size);
        if (moved != NULL) memcpy(moved, pointer, old_size < size ? old_size : size);
        return moved;
    }
    if (!resolved()) return pointer == NULL ? bootstrap_allocate(size) : NULL;
    if (pointer != NULL && size == 0) return next.realloc(pointer, size);
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.realloc(pointer, size);
}

EXPORT void* reallocarray(void* pointer, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(pointer, count * size);
}

EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
    if (!resolved()) return ENOMEM;
    if (fail_now()) return ENOMEM;
    return next.posix_memalign(result, alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    if (!resolved()) return NULL;
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.aligned_alloc(alignment, size);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    if (!resolved()) return NULL;
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.memalign(alignment, size);
}

EXPORT void* valloc(size_t size) {
    if (!resolved()) return NULL;
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.valloc(size);
}

EXPORT void* pvalloc(size_t size) {
    if (!resolved()) return NULL;
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    return next.pvalloc(size);
}

/* Arms the allocator: `allowed` requests from now on succeed, then the next one
 * fails, and with `sticky` every one after it too, until failing_allocator_disarm. */
EXPORT void failing_allocator_arm(long allowed, int sticky) {
    atomic_store(&failures, 0);
    atomic_store(&allowed_left, allowed);
    atomic_store(&mode, sticky ? STICKY : ONE_SHOT);
}

/* Disarms the allocator; returns how many requests it failed since it was armed. */
EXPORT long failing_allocator_disarm(void) {
    atomic_store(&mode, DISARMED);
    return atomic_load(&failures);
}
