#pragma once
// Entry function of the file_group fuzz target: one serialized record taken as a file group's
// record (or, without a "global_map" of its own, as that map), run through the file groups'
// head search, conflict resolution against no stored record and against itself, the filter of
// pruned versions, excision of each version and pruning. Never throws; returns 0; an input
// that breaks an invariant aborts the process.
#include <cstddef>
#include <cstdint>

int twFuzzFileGroup(const uint8_t* data, size_t size);
