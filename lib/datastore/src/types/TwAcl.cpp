#include "TwAcl.h"

#include <string>

#include "TwLog.h"
#include "TwRecordExchange.h"
#include "TwSubRecordMap.h"

namespace {

const TwObjectFactoryT<TwAcl> s_aclFactory(typeid(TwAcl), u"TwAcl", u"TwDatastoreObject");
const TwObjectFactoryT<TwAcl::AclElem> s_elemFactory(typeid(TwAcl::AclElem), u"TwAcl::AclElem", u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

}  // namespace

const char16_t* const TwAcl::SELF = u"self";

TwAcl::AclElem::~AclElem() = default;

bool TwAcl::AclElem::operator==(const AclElem& o) const {
    return m_collectionPath == o.m_collectionPath && m_vectorName == o.m_vectorName && m_mask == o.m_mask &&
           m_maskHistory == o.m_maskHistory;
}

void TwAcl::AclElem::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("coll_path", m_collectionPath, kKeep);
    ex.exchange("ref_vec_name", m_vectorName, kKeep);
    ex.exchange("mask", m_mask, kKeep);
    ex.exchange("mask_history", m_maskHistory, kKeep);
    ex.exchange("update_chid", m_updateChid, kKeep);
}

TwAcl::TwAcl() { setLocalObjectFlags(); }

TwAcl::~TwAcl() = default;

TwString TwAcl::elemKey(const TwPath& collectionPath, const TwString& vectorName) {
    return collectionPath.getText() + u"$" + vectorName;
}

const TwAcl::AclElem* TwAcl::find(const TwPath& collectionPath, const TwString& vectorName) const {
    auto it = m_elems.find(elemKey(collectionPath, vectorName));
    return it == m_elems.end() ? nullptr : &it->second;
}

void TwAcl::grant(const TwPath& collectionPath, const TwString& vectorName, uint32_t bits) {
    const TwString key = elemKey(collectionPath, vectorName);
    auto it = m_elems.find(key);
    if (it == m_elems.end()) {
        m_elems.emplace(key, AclElem(collectionPath, vectorName, bits));
        return;
    }
    it->second.setMask(it->second.getMask() | bits);
    it->second.setMaskHistory(it->second.getMaskHistory() | bits);
}

void TwAcl::revoke(const TwPath& collectionPath, const TwString& vectorName, uint32_t bits) {
    auto it = m_elems.find(elemKey(collectionPath, vectorName));
    if (it != m_elems.end())
        it->second.setMask(it->second.getMask() & ~bits);
}

uint32_t TwAcl::getMask(const TwPath& collectionPath, const TwString& vectorName) const {
    const AclElem* elem = find(collectionPath, vectorName);
    return elem ? elem->getMask() : 0;
}

uint32_t TwAcl::getMaskHistory(const TwPath& collectionPath, const TwString& vectorName) const {
    const AclElem* elem = find(collectionPath, vectorName);
    return elem ? elem->getMaskHistory() : 0;
}

int64_t TwAcl::getUpdateChid(const TwPath& collectionPath, const TwString& vectorName) const {
    const AclElem* elem = find(collectionPath, vectorName);
    if (!elem) {
        TW_LOG_DEBUG2(logCategory(), "getUpdateChid: entry not found for key " << elemKey(collectionPath, vectorName));
        return 0;
    }
    return elem->getUpdateChid();
}

void TwAcl::getVectorMasks(const TwString& vectorName, std::map<TwPath, uint32_t>& out) const {
    out.clear();
    for (const auto& entry : m_elems)
        if (entry.second.getVectorName() == vectorName)
            out[entry.second.getCollectionPath()] = entry.second.getMask();
}

void TwAcl::elemsOf(const TwRecord& record, ElemMap& out) {
    tw_subrecord_map::load(record, "elems", out, logCategory());
}

void TwAcl::setElemsOf(TwRecord& record, const ElemMap& elems) { tw_subrecord_map::save(record, "elems", elems, kKeep); }

void TwAcl::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    if (ex.isLoading())
        elemsOf(ex.getRecord(), m_elems);
    else
        setElemsOf(ex.getRecord(), m_elems);
}

TwDsId makeAclDsId(uint32_t bucket, const TwString& principal) {
    return TwDsIdManager::instance().getAclDsId(bucket, principal);
}

TwDsId makeAnonDsId(uint32_t bucket) { return makeAclDsId(bucket, u"anon"); }

TwDsId makePublicDsId(uint32_t bucket) { return makeAclDsId(bucket, u"public"); }

TwDsId makeNumericDsId(uint32_t bucket, uint32_t userId) {
    const std::string digits = std::to_string(userId);
    return makeAclDsId(bucket, fromUtf8(digits));
}
