#include "TwFileTransferEvents.h"

#include <string>

TwString TwDifferentialUploadStatus::toString() const {
    const char16_t* text = u"invalid";
    if (state == 2)
        text = u"downloading signature";
    else if (state == 3)
        text = u"generating delta";
    else if (state == 5)
        text = u"pending patch";
    return u"{target_dsid=" + target.getText() + u" key=" + targetKey + u" target_display=" + targetDisplayName +
           u" state=" + text + u"}";
}
