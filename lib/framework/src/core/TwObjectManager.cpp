#include "TwObjectManager.h"

#include "TwLog.h"
#include "TwObject.h"
#include "TwRecord.h"

namespace {

// Factories register from static initializers of any source file, so the category is fetched
// on first use rather than by this file's own static initialization.
TwLogCategory* objectManagerLog() {
    static TwLogCategory* const category = TwLogManager::instance().getCategory("framework.object_manager");
    return category;
}

// Fetched at start-up in any case, so that the category can be configured.
[[maybe_unused]] TwLogCategory* const s_fetched = objectManagerLog();

}  // namespace

TwObjectManager& TwObjectManager::instance() {
    // Built on first use, also from a static initializer of another source file, and never
    // destroyed: destructors that run at exit may still create objects by name.
    static TwObjectManager* const manager = new TwObjectManager;
    return *manager;
}

TwObjectFactory* TwObjectManager::registerFactory(TwObjectFactory* factory) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!factory->getObjectType().isEmpty()) {
        auto base = m_byName.find(factory->getRootTypeName());
        if (base != m_byName.end())
            factory->extendTypePath(base->second->getObjectType());
        for (auto& entry : m_byName) {
            TwObjectFactory* other = entry.second;
            if (other != factory && other->getRootTypeName() == factory->getTypeName())
                other->extendTypePath(factory->getObjectType());
        }
    }
    auto first = m_byName.find(factory->getTypeName());
    if (first != m_byName.end())
        return first->second;  // the first registration of a name wins
    std::unique_ptr<TwObjectFactory> kept = factory->clone();
    if (!kept || typeid(*kept) != typeid(*factory)) {
        // A factory class without its own copy cannot be kept; it is stored itself and must
        // outlive every lookup.
        TW_LOG_ERROR(objectManagerLog(), "factory of " << factory->getTypeName() << " cannot be copied");
        kept.reset();
    }
    TwObjectFactory* stored = kept ? kept.get() : factory;
    if (kept)
        m_kept.push_back(std::move(kept));
    m_byName.emplace(stored->getTypeName(), stored);
    m_byClass.emplace(stored->getClassIdentity(), stored);
    TW_LOG_DEBUG3(objectManagerLog(), "registered " << stored->getObjectType().getTypePathText());
    return stored;
}

TwObjectFactory* TwObjectManager::defaultFactory() const {
    auto it = m_byName.find(u"TwObject");
    return it == m_byName.end() ? nullptr : it->second;
}

TwObjectFactory* TwObjectManager::findFactory(const TwString& name, bool allowDefault) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_byName.find(name);
    if (it != m_byName.end())
        return it->second;
    return allowDefault ? defaultFactory() : nullptr;
}

TwObjectFactory* TwObjectManager::findFactory(std::type_index classIdentity, bool allowDefault) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_byClass.find(classIdentity);
    if (it != m_byClass.end())
        return it->second;
    return allowDefault ? defaultFactory() : nullptr;
}

TwObjectFactory* TwObjectManager::findFactoryForType(const TwObjectType& type, bool allowDefault) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const TwString& name : type.getComponents()) {
        auto it = m_byName.find(name);
        if (it != m_byName.end())
            return it->second;
    }
    return allowDefault ? defaultFactory() : nullptr;
}

void TwObjectManager::createObject(std::unique_ptr<TwObject>& object, const TwObjectType& type, bool allowDefault) {
    object.reset();
    if (TwObjectFactory* factory = findFactoryForType(type, allowDefault))
        object = factory->create();
}

void TwObjectManager::createObject(std::unique_ptr<TwObject>& object, const TwString& typeName, bool allowDefault) {
    createObject(object, TwObjectType(typeName), allowDefault);
}

void TwObjectManager::createObject(std::unique_ptr<TwObject>& object, const TwRecord& record) {
    createObject(object, record.getObjectType(), true);
    if (object)
        object->load(record);
}
