#include "TwUploadPriority.h"

#include "TwDatastoreClock.h"

namespace {
const uint32_t kStep = 2147483647u / 13u;
const int32_t kLevels[3][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}};
}  // namespace

uint32_t uploadPriorityOfLevel(int32_t level) {
    if (level < 1 || level > 12)
        return 1;
    return kStep * static_cast<uint32_t>(13 - level);
}

int32_t uploadSizeClass(int64_t totalSize) {
    if (totalSize <= 1048576)
        return 0;
    if (totalSize <= 52428800)
        return 1;
    if (totalSize <= 209715200)
        return 2;
    return 3;
}

int32_t uploadAgeClass(int64_t lastModified, int64_t now) {
    // A difference beyond 32 bits is simply old; one beyond 64 bits is old when the time lies
    // in the past and in the future otherwise.
    int64_t age = 0;
    if (__builtin_sub_overflow(now, lastModified, &age))
        return lastModified < 0 ? 2 : 0;
    if (age <= 0 || age < 86400)
        return 0;
    if (age <= 604800)
        return 1;
    return 2;
}

int32_t uploadAgeClass(int64_t lastModified) { return uploadAgeClass(lastModified, TwDatastoreClock::nowSeconds()); }

uint32_t uploadPriorityOfClasses(int32_t sizeClass, int32_t ageClass) {
    const int32_t row = ageClass < 0 ? 0 : (ageClass > 2 ? 2 : ageClass);
    const int32_t column = sizeClass < 0 ? 0 : (sizeClass > 3 ? 3 : sizeClass);
    return uploadPriorityOfLevel(kLevels[row][column]);
}

uint32_t defaultUploadPriority(int64_t totalSize, int64_t lastModified) {
    return uploadPriorityOfClasses(uploadSizeClass(totalSize), uploadAgeClass(lastModified));
}

uint32_t highestUploadPriority() { return uploadPriorityOfLevel(1); }

uint32_t lowestUploadPriority() { return uploadPriorityOfLevel(12); }

uint32_t uploadPriorityOfOldGrade(uint32_t grade) {
    switch (grade) {
        case 0: return 0;
        case 1: return uploadPriorityOfLevel(12);
        case 2: return uploadPriorityOfLevel(9);
        case 3: return uploadPriorityOfLevel(6);
        case 4: return uploadPriorityOfLevel(3);
        case 5: return uploadPriorityOfLevel(1);
        default: return 2147483647u;
    }
}

bool isOldStyleUploadPriority(uint32_t value) { return value != 0 && value < uploadPriorityOfLevel(12); }
