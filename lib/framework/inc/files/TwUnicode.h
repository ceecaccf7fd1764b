#pragma once
// Unicode normalization and canonical comparison of UTF-16 text through ICU.
//
// File names reach the program composed (U+00E9) or decomposed (U+0065 U+0301); these functions
// let callers treat both forms as one name. Failures are logged on "framework.unicode" and
// never thrown: a text that cannot be normalized is used as it came.
#include <cstdint>
#include <unicode/utypes.h>
#include "TwString.h"

U_NAMESPACE_BEGIN
class UnicodeString;
U_NAMESPACE_END

namespace TwUnicode {

// Normalizes `length` units at `source` into out: Form D when decompose, else Form C. A length
// of -1 reads up to the terminating NUL. out may hold the source itself.
void normalize(const char16_t* source, int32_t length, TwString& out, bool decompose);
void normalizeInPlace(TwString& text, bool decompose);
// Whether the text equals its own normalized form (case-sensitive, same length).
bool isNormalized(const TwString& text, bool decompose);

// Canonical-equivalence comparison, case-sensitive, in code unit order: <0, 0 or >0.
int compare(const TwString& a, const TwString& b);
// ICU's comparison with the caller's options and status.
int compareWithOptions(const icu::UnicodeString& a, const icu::UnicodeString& b, uint32_t options,
                       UErrorCode& status);

// The code units of an ICU string (none for a bogus string).
void toWString(const icu::UnicodeString& text, TwString& out);

}  // namespace TwUnicode
