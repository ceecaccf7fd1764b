#include "TwObject.h"

#include <ostream>

#include "TwBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "framework.record");

// ---------------------------------------------------------------------------------------------
// TwObjectType

const TwString& TwObjectType::baseName() {
    static const TwString* const s_name = new TwString(u"TwObject");  // kept to the process's end
    return *s_name;
}

void TwObjectType::appendTypeName(const TwString& name) {
    if (name == baseName())
        return;
    m_components.push_back(name);
    if (!m_text.empty())
        m_text.push_back(u'.');
    m_text += name;
}

void TwObjectType::setTypePath(const TwString& dottedText) {
    clear();
    size_t start = 0;
    while (start < dottedText.size()) {
        size_t dot = dottedText.find(u'.', start);
        const size_t end = dot == TwString::npos ? dottedText.size() : dot;
        // As appendTypeName, without a temporary copy of the component.
        if (dottedText.compare(start, end - start, baseName()) != 0) {
            m_components.emplace_back(dottedText, start, end - start);
            if (!m_text.empty())
                m_text.push_back(u'.');
            m_text.append(dottedText, start, end - start);
        }
        if (dot == TwString::npos)
            return;
        start = dot + 1;
    }
}

void TwObjectType::clear() {
    m_components.clear();
    m_text.clear();
}

bool TwObjectType::getBaseType(TwObjectType& out) const {
    if (m_components.size() < 2)
        return false;
    out.clear();
    for (size_t i = 1; i < m_components.size(); ++i)
        out.appendTypeName(m_components[i]);
    return true;
}

bool TwObjectType::isA(const TwString& name) const {
    if (name == baseName())
        return true;
    for (const TwString& c : m_components)
        if (c == name)
            return true;
    return false;
}

void TwObjectType::writeObject(TwBufCursor& cursor) const {
    cursor.writeCompact(m_components.size());
    for (const TwString& c : m_components)
        cursor.writeString(c, true);
}

void TwObjectType::readObject(TwBufCursor& cursor) {
    clear();
    uint64_t count = cursor.readCompact();
    // Each component is read from the data, so a hostile count ends at the end of the data.
    for (uint64_t i = 0; i < count; ++i) {
        TwString name;
        cursor.readString(name);
        appendTypeName(name);
    }
}

void TwObjectType::printTypePath(std::ostream& os) const {
    for (size_t i = 0; i < m_components.size(); ++i) {
        if (i)
            os << '.';
        os << m_components[i];
    }
}

// ---------------------------------------------------------------------------------------------
// TwObject

void TwObject::load(const TwRecord& record) {
    TW_LOG_DEBUG3(s_log, "load prec " << record);
    // A copy shares the record's bytes; the exchange reads through it.
    TwRecord view(record);
    TwRecordExchange ex(view, TwRecordExchange::LOAD);
    exchange(ex);
}

void TwObject::save(TwRecord& record) {
    TW_LOG_DEBUG3(s_log, "save prec " << record);
    if (record.getObjectType().isEmpty())
        record.setObjectType(getObjectType(), false);
    TwRecordExchange ex(record, TwRecordExchange::SAVE);
    exchange(ex);
}

void TwObject::adoptRecord(std::unique_ptr<TwRecord> record) { record.reset(); }

void TwObject::exchange(TwRecordExchange&) { TW_LOG_DEBUG3(s_log, "ex"); }

const TwObjectType& TwObject::getObjectType() const {
    return TwObjectManager::instance().findFactory(std::type_index(typeid(*this)), true)->getObjectType();
}

std::ostream& operator<<(std::ostream& os, const TwObject* object) {
    if (!object)
        return os << "null";
    TwRecord record;
    // Saving only reads the object's members.
    const_cast<TwObject*>(object)->save(record);
    return os << record;
}

// ---------------------------------------------------------------------------------------------
// TwObjectFactory

TwObjectFactory::TwObjectFactory() : m_classIdentity(typeid(TwObject)) { TwObjectManager::instance().registerFactory(this); }

TwObjectFactory::TwObjectFactory(const std::type_info& classIdentity, const TwString& typeName, const TwString& baseTypeName)
    : m_classIdentity(classIdentity) {
    m_type.appendTypeName(typeName);
    m_type.appendTypeName(baseTypeName);
}

std::unique_ptr<TwObject> TwObjectFactory::create() const { return std::make_unique<TwObject>(); }

std::unique_ptr<TwObjectFactory> TwObjectFactory::clone() const {
    return std::unique_ptr<TwObjectFactory>(new TwObjectFactory(*this));
}

void TwObjectFactory::registerWithManager() { TwObjectManager::instance().registerFactory(this); }

void TwObjectFactory::refuseAbstract() const {
    // Factories register from static initializers of any source file: the category is fetched
    // when first needed.
    static TwLogCategory* const category = TwLogManager::instance().getCategory("framework.object_manager");
    TW_THROW(category, TwRecordException(u"Cannot instantiate abstract class: " + getTypeName()));
}

const TwString& TwObjectFactory::getRootTypeName() const {
    const auto& c = m_type.getComponents();
    return c.empty() ? m_type.getBaseTypeName() : c.back();
}

void TwObjectFactory::extendTypePath(const TwObjectType& baseType) {
    const auto& c = baseType.getComponents();
    for (size_t i = 1; i < c.size(); ++i)
        m_type.appendTypeName(c[i]);
}

namespace {

// The factory of plain TwObject, which lookups allowed a default fall back to.
const TwObjectFactory s_defaultFactory;

}  // namespace
