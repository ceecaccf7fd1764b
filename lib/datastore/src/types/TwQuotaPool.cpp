#include "TwQuotaPool.h"

#include "TwLog.h"
#include "TwParentLinks.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.quota_pool");

namespace {
const TwObjectFactoryT<TwQuotaPool> s_factory(typeid(TwQuotaPool), u"TwQuotaPool", u"TwCollection");
const char16_t kVector[] = u"groupuser";
}  // namespace

TwQuotaPool::TwQuotaPool() = default;
TwQuotaPool::TwQuotaPool(int64_t ts) : m_ts(ts) {}
TwQuotaPool::~TwQuotaPool() = default;

void TwQuotaPool::exchange(TwRecordExchange& ex) {
    TwCollection::exchange(ex);
    ex.exchangeWithDefault("ts", m_ts, int64_t(0), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("ps", m_ps, int64_t(0), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("cs", m_cs, int64_t(0), TwRecordField::KEEP_FLAGS);
}

bool TwQuotaPool::setParent(TwDatastoreObject& child, const TwDsId& parentId) {
    return tw_parent_links::setParent(s_log, kVector, child, parentId);
}

bool TwQuotaPool::setParent(TwDatastoreObject& child, const TwDatastoreObject& parent) {
    return setParent(child, parent.getPath());
}

void TwQuotaPool::removeFromAllParents(TwDatastoreObject& child) { child.removeMemberships(TwDsId(), kVector); }

std::unique_ptr<TwChildSpec> TwQuotaPool::childSpec(const TwDsId& parentId) {
    return tw_parent_links::childSpec(kVector, parentId);
}
