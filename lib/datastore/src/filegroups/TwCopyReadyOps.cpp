#include "TwCopyReadyOps.h"

#include "TwException.h"
#include "TwFileGroup.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {
const TwObjectFactoryT<TwCopyDestReady> s_destFactory(typeid(TwCopyDestReady), u"TwCopyDestReady", u"TwTestOp");
const TwObjectFactoryT<TwCopySourceReady> s_sourceFactory(typeid(TwCopySourceReady), u"TwCopySourceReady",
                                                          u"TwTestOp");

// The file group the record holds; null for any other record (or one that does not load).
std::unique_ptr<TwFileGroup> groupOf(const TwRecord& record) {
    std::unique_ptr<TwDatastoreObject> object;
    try {
        object = TwDatastoreObject::createFromRecord(&record);
    } catch (const TwException& e) {
        TW_LOG_DEBUG2(s_log, "copy readiness: record does not load: " << e.getMessage());
        return nullptr;
    }
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (!group)
        return nullptr;
    object.release();
    return std::unique_ptr<TwFileGroup>(group);
}

// Calls visit for each global version until it answers true.
template <class Visit>
bool anyGlobalVersion(const TwRecord& record, Visit&& visit) {
    std::unique_ptr<TwFileGroup> group = groupOf(record);
    if (!group)
        return false;
    TwFileGroup::FileInfoIterator it(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool isGlobal = false;
    while (it.next(key, info, isGlobal) && isGlobal)
        if (visit(*info))
            return true;
    return false;
}
}  // namespace

bool TwCopyDestReady::test(const TwRecord& record) {
    return anyGlobalVersion(record, [](const TwFileInfo& info) {
        return !info.hasLocalCopy() && !info.getSourceDsid().getText().empty();
    });
}

bool TwCopySourceReady::test(const TwRecord& record) {
    return anyGlobalVersion(record, [](const TwFileInfo& info) {
        if (!info.hasLocalCopy())
            return false;
        for (const auto& destination : info.getCopyDestinations())
            if (!destination.second)
                return true;
        return false;
    });
}
