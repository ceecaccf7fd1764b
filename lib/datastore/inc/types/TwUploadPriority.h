#pragma once
// Upload priorities of file versions: plain functions without state.
//
// Level L of 1 to 12 is worth 165191049 x (13 - L) (165191049 = 2147483647 / 13); level 13, and
// any level outside 1 to 13, is worth 1. A version's default level comes from its size class
// (0 up to 1 MiB or negative, 1 up to 50 MiB, 2 up to 200 MiB, else 3) and its age class (0 for a
// modification under a day ago or in the future, 1 up to seven days, else 2):
//     age 0: levels 1, 2, 3, 10; age 1: 4, 5, 6, 11; age 2: 7, 8, 9, 12.
// Old-style priorities are the grades 0 to 5, found as stored values below level 12's value.
#include <cstdint>

uint32_t uploadPriorityOfLevel(int32_t level);
int32_t uploadSizeClass(int64_t totalSize);
// Age class of a modification time (seconds since 1970) at the time now.
int32_t uploadAgeClass(int64_t lastModified, int64_t now);
// The same at the datastore clock's present time.
int32_t uploadAgeClass(int64_t lastModified);
uint32_t uploadPriorityOfClasses(int32_t sizeClass, int32_t ageClass);
uint32_t defaultUploadPriority(int64_t totalSize, int64_t lastModified);
uint32_t highestUploadPriority();
uint32_t lowestUploadPriority();
// 0 gives 0; 1 level 12; 2 level 9; 3 level 6; 4 level 3; 5 level 1; any other 2147483647.
uint32_t uploadPriorityOfOldGrade(uint32_t grade);
// Not 0 and below level 12's value.
bool isOldStyleUploadPriority(uint32_t value);
