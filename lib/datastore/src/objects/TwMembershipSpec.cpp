#include "TwMembershipSpec.h"

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwTestOp.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

const TwObjectFactoryT<TwMembershipSpec> s_spec(typeid(TwMembershipSpec), u"TwMembershipSpec", u"TwObject");
const TwObjectFactoryT<TwChildSpec> s_child(typeid(TwChildSpec), u"TwChildSpec", u"TwMembershipSpec");
const TwObjectFactoryT<TwParentSpec> s_parent(typeid(TwParentSpec), u"TwParentSpec", u"TwMembershipSpec");
const TwObjectFactoryT<TwRecursiveChildSpec> s_recursive(typeid(TwRecursiveChildSpec), u"TwRecursiveChildSpec",
                                                         u"TwMembershipSpec");

}  // namespace

void TwMembershipSpec::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    TwPath owner = m_vectorId;
    ex.exchange("vec_id", owner, kKeep);
    if (ex.isLoading())
        m_vectorId = TwDsId(owner);
    ex.exchange("vec_name", m_vectorName, kKeep);
    ex.exchange("recursive", m_recursive, kKeep);
    ex.exchangeWithDefault("include_removed", m_includeRemoved, false, kKeep);
}

std::unique_ptr<TwMembershipSpec> TwMembershipSpec::clone() const {
    TwRecord record;
    const_cast<TwMembershipSpec*>(this)->save(record);
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, record);
    auto* spec = dynamic_cast<TwMembershipSpec*>(object.get());
    if (!spec)
        return nullptr;
    object.release();
    return std::unique_ptr<TwMembershipSpec>(spec);
}

bool TwMembershipSpec::operator==(const TwMembershipSpec& other) const {
    return m_includeRemoved == other.m_includeRemoved && m_recursive == other.m_recursive &&
           m_vectorId == other.m_vectorId && m_vectorName == other.m_vectorName;
}

void TwChildSpec::exchange(TwRecordExchange& ex) {
    TwMembershipSpec::exchange(ex);
    ex.exchangeWithDefault("single_entry", m_singleEntry, false, kKeep);
}

bool TwChildSpec::testRecord(const TwRecord& record) const {
    TwMemberOp member(m_vectorId, m_vectorName, m_includeRemoved);
    return member.test(record);
}
