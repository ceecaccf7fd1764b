#include "TwSearchValueChecks.h"

bool isValidSortOrder(int32_t order, bool missing) {
    return missing ? (order == 2 || order == 3) : (order == 0 || order == 1);
}

bool isValidSearchLanguage(int32_t language) { return language >= 1 && language <= 27; }

bool isValidSearchOperator(int32_t op) { return op == 0 || op == 1; }
