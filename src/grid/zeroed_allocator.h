// An allocator for large tables that start as zeros: the memory comes from
// calloc, whose fresh pages the system supplies already zeroed, and elements
// are not written when the table is made. A table of many MiB is then paid
// for page by page where it is first written (on the workers), not at once
// by the thread that makes it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
struct zeroed_allocator {
    static_assert(std::is_trivially_default_constructible_v<T>, "elements left as calloc's zeros");
    using value_type = T;

    zeroed_allocator() = default;
    template <class U>
    zeroed_allocator(const zeroed_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // A new element keeps calloc's zero bytes (value 0 for the arithmetic types).
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const zeroed_allocator<U>&) const noexcept
    {
        return true;
    }
};
