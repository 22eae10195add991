#include <cstdlib>
#include <new>

#include "base/error.hpp"
#include "main/app.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define QUIRN_ONE_ARENA 1
#endif

int main(int argc, char** argv) {
#ifdef QUIRN_ONE_ARENA
    // A merge's large buffers are made on one worker and often freed on another. With an
    // arena per thread, glibc keeps the room freed in each arena for the threads of that
    // arena, and the peak grows with the cores; in one arena any thread reuses it. The
    // allocations are few and large, so the arena's lock costs nothing measurable.
    mallopt(M_ARENA_MAX, 1);
#endif
    return quirn::run_main(argc, argv);
}

// The program's own operator new: as the library's, but when memory runs out the
// bad_alloc it throws says how much was asked, for the error line. The sanitizers bring
// allocators of their own, which are left in place.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

void* allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t asked = bytes == 0 ? 1 : bytes;
    for (;;) {
        void* p = nullptr;
        if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            p = std::malloc(asked);
        } else {
            // aligned_alloc wants a size that is a multiple of the alignment.
            const std::size_t rounded = (asked + alignment - 1) & ~(alignment - 1);
            if (rounded >= asked) p = std::aligned_alloc(alignment, rounded);
        }
        if (p) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw quirn::OutOfMemory(bytes);
        handler();
    }
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes, 0); }
void* operator new[](std::size_t bytes) { return allocate(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate(bytes, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate(bytes, static_cast<std::size_t>(a)); }

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, static_cast<std::size_t>(a));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, static_cast<std::size_t>(a));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Both kinds of block come from malloc or aligned_alloc, which free releases.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
