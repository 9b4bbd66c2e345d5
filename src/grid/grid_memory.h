// The grid stage's allocations: a table that cannot be allocated ends the run
// with "point_grid : Out of memory!" on stderr (no line end) and the given
// status.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

[[noreturn]] void grid_out_of_memory(int status);

template <typename T, class Allocator>
void allocate_table(std::vector<T, Allocator>& table, std::size_t size, int status)
{
    try {
        std::vector<T, Allocator>(size).swap(table);
    } catch (const std::bad_alloc&) {
        grid_out_of_memory(status);
    } catch (const std::length_error&) {
        grid_out_of_memory(status);
    }
}
