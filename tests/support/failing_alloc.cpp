// The replaced global operator new and delete behind AllocationsFail: malloc
// and free, except that new fails on a thread where allocations are made to
// fail. Every form of new and delete that ends in the plain ones is
// replaced, so that each pair is malloc and free.

#include "support/failing_alloc.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool failing = false;

void* allocate(std::size_t size) {
    if (failing) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace zoduraz::testing {
AllocationsFail::AllocationsFail() : before_(failing) { failing = true; }
AllocationsFail::~AllocationsFail() { failing = before_; }
}  // namespace zoduraz::testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
