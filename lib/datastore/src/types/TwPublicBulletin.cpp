#include "TwPublicBulletin.h"

#include "TwLog.h"
#include "TwParentLinks.h"

TW_LOG_CATEGORY(s_log, "datastore.public_bulletin");

namespace {
const TwObjectFactoryT<TwPublicBulletin> s_factory(typeid(TwPublicBulletin), u"TwPublicBulletin", u"TwCollection");
const char16_t kVector[] = u"bulletin";
}  // namespace

TwPublicBulletin::TwPublicBulletin() = default;
TwPublicBulletin::~TwPublicBulletin() = default;

bool TwPublicBulletin::setParent(TwDatastoreObject& child, const TwDsId& parentId) {
    return tw_parent_links::setParent(s_log, kVector, child, parentId);
}

bool TwPublicBulletin::setParent(TwDatastoreObject& child, const TwDatastoreObject& parent) {
    return setParent(child, parent.getPath());
}

bool TwPublicBulletin::removeParent(TwDatastoreObject& child, const TwDsId& parentId) {
    return tw_parent_links::removeParent(s_log, kVector, child, parentId);
}

bool TwPublicBulletin::removeParent(TwDatastoreObject& child, const TwDatastoreObject& parent) {
    return removeParent(child, parent.getPath());
}

bool TwPublicBulletin::changeParent(TwDatastoreObject& child, const TwDsId& newParentId, const TwDsId& oldParentId) {
    return tw_parent_links::changeParent(s_log, kVector, child, newParentId, oldParentId);
}

std::unique_ptr<TwChildSpec> TwPublicBulletin::childSpec(const TwDsId& parentId) {
    return tw_parent_links::childSpec(kVector, parentId);
}
