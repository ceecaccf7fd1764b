#pragma once
// The value checks of search requests. They have no state, run on any thread and report only
// through their result.
#include <cstdint>

// Sort orders: 0 ascending and 1 descending for a field without the missing flag; 2 (documents
// without the field first) and 3 (last) for a field with it.
bool isValidSortOrder(int32_t order, bool missing);
// Search languages: 1 to 26 name a language's analyser, 27 the standard analysis.
bool isValidSearchLanguage(int32_t language);
// Search operators: 0 AND, 1 OR.
bool isValidSearchOperator(int32_t op);
