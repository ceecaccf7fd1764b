#include "TwPublicClientPushConfig.h"

#include "TwLog.h"
#include "TwParentLinks.h"

TW_LOG_CATEGORY(s_log, "datastore.public_client_push_config");

namespace {
const TwObjectFactoryT<TwPublicClientPushConfig> s_factory(typeid(TwPublicClientPushConfig), u"TwPublicClientPushConfig", u"TwCollection");
const char16_t kVector[] = u"client_push_config";
}  // namespace

TwPublicClientPushConfig::TwPublicClientPushConfig() = default;
TwPublicClientPushConfig::~TwPublicClientPushConfig() = default;

bool TwPublicClientPushConfig::setParent(TwDatastoreObject& child, const TwDsId& parentId) {
    return tw_parent_links::setParent(s_log, kVector, child, parentId);
}

bool TwPublicClientPushConfig::setParent(TwDatastoreObject& child, const TwDatastoreObject& parent) {
    return setParent(child, parent.getPath());
}

bool TwPublicClientPushConfig::removeParent(TwDatastoreObject& child, const TwDsId& parentId) {
    return tw_parent_links::removeParent(s_log, kVector, child, parentId);
}

bool TwPublicClientPushConfig::removeParent(TwDatastoreObject& child, const TwDatastoreObject& parent) {
    return removeParent(child, parent.getPath());
}

bool TwPublicClientPushConfig::changeParent(TwDatastoreObject& child, const TwDsId& newParentId, const TwDsId& oldParentId) {
    return tw_parent_links::changeParent(s_log, kVector, child, newParentId, oldParentId);
}

std::unique_ptr<TwChildSpec> TwPublicClientPushConfig::childSpec(const TwDsId& parentId) {
    return tw_parent_links::childSpec(kVector, parentId);
}
