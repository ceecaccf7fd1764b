#pragma once
// The process-wide registry of object factories, by type name and by run-time class.
//
// Registration completes each type's ancestry whatever the order in which classes register, so
// a record of a type this build does not know is created as its nearest registered ancestor.
// The first registration of a name wins. The manager keeps its own copy of each factory it
// stores (TwObjectFactory::clone) and never frees it or itself: lookups stay valid until the
// process ends, also while file-level factories are destroyed at exit or after a short-lived
// factory that registered a new name is gone.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "TwString.h"

class TwObject;
class TwObjectFactory;
class TwObjectType;
class TwRecord;

class TwObjectManager {
public:
    static TwObjectManager& instance();

    // The factory kept under the factory's type name: the new copy, or the one that was
    // registered first.
    TwObjectFactory* registerFactory(TwObjectFactory* factory);
    // The factory registered under exactly that name; else the default factory when allowed,
    // else null.
    TwObjectFactory* findFactory(const TwString& name, bool allowDefault);
    TwObjectFactory* findFactory(std::type_index classIdentity, bool allowDefault);
    // The factory of the type's first component that has one.
    TwObjectFactory* findFactoryForType(const TwObjectType& type, bool allowDefault);

    // The object is left null when no factory is found.
    void createObject(std::unique_ptr<TwObject>& object, const TwObjectType& type, bool allowDefault);
    void createObject(std::unique_ptr<TwObject>& object, const TwString& typeName, bool allowDefault);
    // Creates from the record's type (default allowed), then loads the object from the record.
    void createObject(std::unique_ptr<TwObject>& object, const TwRecord& record);

private:
    TwObjectManager() = default;
    ~TwObjectManager() = default;
    TwObjectFactory* defaultFactory() const;

    std::unordered_map<TwString, TwObjectFactory*> m_byName;
    std::unordered_map<std::type_index, TwObjectFactory*> m_byClass;
    std::vector<std::unique_ptr<TwObjectFactory>> m_kept;
    std::mutex m_lock;
};
