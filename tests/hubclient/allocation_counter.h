// Counts the bytes the test program holds through operator new, for checks
// that a reply of any size costs the client only a bounded amount of memory.
// Every operator new and delete of the hubclient test program goes through
// the counter (allocation_counter.cpp replaces them); memory that libraries
// take with malloc (libcurl's buffers) is not counted.
#pragma once

#include <cstdint>

namespace hubclient::testing::allocations {

// Bytes held through operator new right now.
std::int64_t live();

// Starts watching: the peak restarts at what is held now.
void resetPeak();

// The most held at once since resetPeak().
std::int64_t peak();

}  // namespace hubclient::testing::allocations
