#include "TwRecordChanges.h"

#include <algorithm>

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwRecordChanges> s_factory(typeid(TwRecordChanges), u"TwRecordChanges", u"TwObject");

}  // namespace

void TwRecordChanges::add(const TwString& fieldName) {
    auto at = std::lower_bound(m_fieldNames.begin(), m_fieldNames.end(), fieldName);
    if (at == m_fieldNames.end() || *at != fieldName)
        m_fieldNames.insert(at, fieldName);
}

bool TwRecordChanges::contains(const TwString& fieldName) const {
    return std::binary_search(m_fieldNames.begin(), m_fieldNames.end(), fieldName);
}

void TwRecordChanges::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("fieldnames", m_fieldNames, TwRecordField::KEEP_FLAGS);
    if (ex.isLoading()) {
        // A received list need not be in order; the searches rely on it.
        std::sort(m_fieldNames.begin(), m_fieldNames.end());
        m_fieldNames.erase(std::unique(m_fieldNames.begin(), m_fieldNames.end()), m_fieldNames.end());
    }
}
