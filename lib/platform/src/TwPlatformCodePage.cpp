#include "TwPlatformCodePage.h"

#include <unicode/ucnv.h>

#include <mutex>
#include <vector>

namespace TwPlatform {
namespace {

std::mutex g_lock;
std::string g_codePage = "windows-1252";

struct Converter {
    UConverter* cnv = nullptr;
    explicit Converter(const std::string& name) {
        UErrorCode status = U_ZERO_ERROR;
        cnv = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status))
            cnv = nullptr;
    }
    ~Converter() {
        if (cnv)
            ucnv_close(cnv);
    }
};

}  // namespace

void setCodePage(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    g_codePage = name;
}

std::string codePage() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_codePage;
}

std::string toCodePage(const std::u16string& text) {
    Converter c(codePage());
    if (!c.cnv || text.empty())
        return std::string();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setSubstChars(c.cnv, "?", 1, &status);
    status = U_ZERO_ERROR;
    std::vector<char> out(static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(c.cnv))) + 1);
    int32_t n = ucnv_fromUChars(c.cnv, out.data(), static_cast<int32_t>(out.size()),
                                reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::string();
    return std::string(out.data(), static_cast<size_t>(n));
}

std::u16string fromCodePage(const std::string& bytes) {
    Converter c(codePage());
    if (!c.cnv || bytes.empty())
        return std::u16string();
    UErrorCode status = U_ZERO_ERROR;
    std::u16string out(bytes.size() * 2 + 1, u'\0');
    int32_t n = ucnv_toUChars(c.cnv, reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()),
                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::u16string();
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace TwPlatform
