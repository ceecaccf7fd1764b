#include "TwPermissionsSet.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwPermissionsSet> s_factory(typeid(TwPermissionsSet), u"TwPermissionsSet", u"TwObject");
}

const char16_t* const TwPermissionsSet::DEFAULT_PERMS = u"default_perms";
const char16_t* const TwPermissionsSet::PUBLIC_PERMS = u"public";
const char16_t* const TwPermissionsSet::ANON_PERMS = u"anon";
const char16_t* const TwPermissionsSet::SHAREFOLDER_PERMS = u"sharefolder_perms";

TwPermissionsSet::~TwPermissionsSet() = default;

bool TwPermissionsSet::getPermission(const TwString& name, uint32_t& mask) const {
    auto it = m_map.find(name);
    if (it == m_map.end())
        return false;
    mask = it->second;
    return true;
}

void TwPermissionsSet::clear() {
    m_map.clear();
    m_colPerms = 0;
}

void TwPermissionsSet::merge(const TwPermissionsSet& other) {
    for (const auto& entry : other.m_map)
        m_map[entry.first] = entry.second;
    m_colPerms = other.m_colPerms;
}

bool TwPermissionsSet::operator==(const TwPermissionsSet& other) const {
    return m_colPerms == other.m_colPerms && m_map == other.m_map;
}

void TwPermissionsSet::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("map", m_map, TwRecordField::KEEP_FLAGS);
    ex.exchange("col_perms", m_colPerms, TwRecordField::KEEP_FLAGS);
}

bool TwPermissionsSet::Iterator::next(TwString& name, uint32_t& mask) {
    if (m_it == m_set.m_map.end())
        return false;
    name = m_it->first;
    mask = m_it->second;
    ++m_it;
    return true;
}
