#include "TwRefVectorMembership.h"

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwRefVectorMembership> s_factory(typeid(TwRefVectorMembership), u"TwRefVectorMembership",
                                                        u"TwObject");

}  // namespace

TwRefVectorMembership::TwRefVectorMembership() : m_vectorPath(u'/') {}

TwRefVectorMembership::TwRefVectorMembership(const TwPath& vectorPath, const TwString& vectorName, uint32_t rank)
    : m_vectorName(vectorName), m_vectorPath(vectorPath), m_rank(rank) {}

TwString TwRefVectorMembership::getMapKey() const {
    if (m_singleEntry)
        return m_vectorName;
    return m_vectorName + u"$" + m_vectorPath.getText();
}

void TwRefVectorMembership::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    const uint8_t keep = TwRecordField::KEEP_FLAGS;
    ex.exchange("vn", m_vectorName, keep);
    ex.exchange("vp", m_vectorPath, keep);
    int32_t rank = static_cast<int32_t>(m_rank);
    ex.exchange("rank", rank, keep);
    if (ex.isLoading())
        m_rank = static_cast<uint32_t>(rank);
    ex.exchangeWithDefault("rm", m_removed, false, keep);
    ex.exchangeWithDefault("rmch", m_removedChangeId, int64_t(0), keep);
    ex.exchangeWithDefault("addch", m_addedChangeId, int64_t(0), keep);
    ex.exchangeWithDefault("addtime", m_addedTime, int64_t(0), keep);
    ex.exchangeWithDefault("single_entry", m_singleEntry, false, keep);
    ex.exchangeWithDefault("orphan", m_orphan, false, keep);
}
