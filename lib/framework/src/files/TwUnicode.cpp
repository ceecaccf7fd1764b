#include "TwUnicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/unorm.h>
#include <unicode/utypes.h>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.unicode");

namespace TwUnicode {
namespace {

// A read-only ICU view of the caller's units; nothing is copied.
icu::UnicodeString view(const char16_t* text, int32_t length) {
    return icu::UnicodeString(length == -1, icu::ConstChar16Ptr(text), length);
}

}  // namespace

void normalize(const char16_t* source, int32_t length, TwString& out, bool decompose) {
    const icu::UnicodeString src = view(source, length);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm =
        decompose ? icu::Normalizer2::getNFDInstance(status) : icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString result;
    if (U_SUCCESS(status))
        result = norm->normalize(src, status);
    if (U_SUCCESS(status)) {
        toWString(result, out);
        return;
    }
    TwString text;
    toWString(src, text);
    TW_LOG_ERROR(s_log, "normalize \"" << text << "\" failed with " << static_cast<int>(status) << ": "
                                        << u_errorName(status));
    // The caller goes on with the text as it came.
    if (source != out.data())
        out = text;
}

void normalizeInPlace(TwString& text, bool decompose) {
    normalize(text.data(), static_cast<int32_t>(text.size()), text, decompose);
}

bool isNormalized(const TwString& text, bool decompose) {
    TwString copy = text;
    normalizeInPlace(copy, decompose);
    return copy == text;
}

int compare(const TwString& a, const TwString& b) {
    UErrorCode status = U_ZERO_ERROR;
    const int r = unorm_compare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                                0, &status);
    if (U_FAILURE(status))
        TW_LOG_ERROR(s_log, "compare \"" << a << "\", \"" << b << "\" failed with " << static_cast<int>(status)
                                         << ": " << u_errorName(status));
    return r;
}

int compareWithOptions(const icu::UnicodeString& a, const icu::UnicodeString& b, uint32_t options,
                       UErrorCode& status) {
    return unorm_compare(a.getBuffer(), a.length(), b.getBuffer(), b.length(), options, &status);
}

void toWString(const icu::UnicodeString& text, TwString& out) {
    if (text.isBogus()) {
        out.clear();
        return;
    }
    out.assign(text.getBuffer(), static_cast<size_t>(text.length()));
}

}  // namespace TwUnicode
