#include "TwLocale.h"

#include <clocale>
#include <initializer_list>

const char* setEnglishLocale() {
    for (const char* name : {"en_US.UTF-8", "C.UTF-8"}) {
        if (const char* set = std::setlocale(LC_ALL, name))
            return set;
    }
    return std::setlocale(LC_ALL, "C");
}
