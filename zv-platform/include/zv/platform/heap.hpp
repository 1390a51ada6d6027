#pragma once
// The heap as the process's allocator keeps it.

namespace zv::platform {

// Hands the free pages of every heap arena back to the system. The allocator otherwise keeps
// them for later allocations, so memory that a burst of work (a flood of half-open
// connections) held stays resident after that work has ended. Takes a few milliseconds
// and the arenas' locks: for rare moments, not for a hot path.
void return_free_memory();

}  // namespace zv::platform
