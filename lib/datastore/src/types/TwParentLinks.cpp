#include "TwParentLinks.h"

#include "TwLog.h"

namespace tw_parent_links {

bool setParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& parentId) {
    if (parentId.isEmpty()) {
        TW_LOG_ERROR(log, "cannot set parent with empty parent dsid. child name: " << child.getName()
                                                                                  << ", child dsid: " << child.getPath());
        return false;
    }
    child.addMembership(parentId, vectorName, 0, true, false);
    return true;
}

bool removeParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& parentId) {
    if (parentId.isEmpty()) {
        TW_LOG_ERROR(log, "cannot remove parent with empty parent dsid. child name: "
                              << child.getName() << ", child dsid: " << child.getPath());
        return false;
    }
    child.removeMemberships(parentId, vectorName);
    return true;
}

bool changeParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& newParentId,
                  const TwDsId& oldParentId) {
    return removeParent(log, vectorName, child, oldParentId) && setParent(log, vectorName, child, newParentId);
}

std::unique_ptr<TwChildSpec> childSpec(const char16_t* vectorName, const TwDsId& parentId) {
    auto spec = std::make_unique<TwChildSpec>(parentId, vectorName, false);
    spec->setSingleEntry();
    return spec;
}

}  // namespace tw_parent_links
