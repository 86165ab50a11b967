// The global operator new of a program that links the failing allocator: every
// request goes to malloc, and so through the allocator, whatever runtime would
// otherwise serve it (a sanitizer brings an operator new of its own). Exported, so
// that the shared libraries of the program use it too.
#include <cstdlib>
#include <new>

#define EXPORT __attribute__((visibility("default")))

EXPORT void* operator new(std::size_t size) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
EXPORT void* operator new[](std::size_t size) { return ::operator new(size); }
EXPORT void operator delete(void* memory) noexcept { std::free(memory); }
EXPORT void operator delete[](void* memory) noexcept { std::free(memory); }
EXPORT void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
EXPORT void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
