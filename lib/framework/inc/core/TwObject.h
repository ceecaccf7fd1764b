#pragma once
// The root of the object model: typed objects that load from and save to records through one
// field list (exchange), the dotted type path that records carry, and the base object factory.
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "TwSerializable.h"
#include "TwString.h"

class TwRecord;
class TwRecordExchange;

// The dotted type path of a class: the class first, then its base, up to but without the root
// "TwObject". A type without components is that of a plain TwObject.
class TwObjectType : public TwSerializable {
public:
    TwObjectType() = default;
    explicit TwObjectType(const TwString& dottedText) { setTypePath(dottedText); }

    // Adds one component (nothing for "TwObject").
    void appendTypeName(const TwString& name);
    // Clears, then appends each piece between dots; a final empty piece is dropped.
    void setTypePath(const TwString& dottedText);
    void clear();

    // The first component, or "TwObject" when there is none.
    const TwString& getTypeName() const { return m_components.empty() ? baseName() : m_components.front(); }
    const TwString& getTypePathText() const { return m_text; }
    const TwString& getBaseTypeName() const { return baseName(); }
    const std::vector<TwString>& getComponents() const { return m_components; }
    bool isEmpty() const { return m_components.empty(); }
    // The components from the second on; false (out unchanged) for fewer than two.
    bool getBaseType(TwObjectType& out) const;
    // The name is one of the components or "TwObject".
    bool isA(const TwString& name) const;
    bool isA(const TwObjectType& other) const { return isA(other.getTypeName()); }

    // Components equal one by one; text and base name are not compared.
    bool operator==(const TwObjectType& other) const { return m_components == other.m_components; }
    bool operator!=(const TwObjectType& other) const { return !(*this == other); }

    // A compact component count, then each component as a compact byte length and UTF-8.
    void writeObject(TwBufCursor& cursor) const override;
    void readObject(TwBufCursor& cursor) override;
    void printTypePath(std::ostream& os) const;

private:
    // "TwObject", the same for every type: one text for all of them, not one per type value
    // (each record carries a type value, so a per-value copy cost an allocation per record).
    static const TwString& baseName();

    TwString m_text;
    std::vector<TwString> m_components;
};

class TwObject {
public:
    TwObject() = default;
    virtual ~TwObject() = default;

    // Fills the object from the record through exchange in the load direction.
    virtual void load(const TwRecord& record);
    // Takes ownership of a record; the base deletes it.
    virtual void adoptRecord(std::unique_ptr<TwRecord> record);
    // Lists the object's stored fields; every override calls its base first.
    virtual void exchange(TwRecordExchange& ex);

    // Writes the object into the record; an untyped record takes the object's type first.
    void save(TwRecord& record);
    // The type registered for the object's run-time class (empty for an unregistered class).
    const TwObjectType& getObjectType() const;

    const TwString& getName() const { return m_name; }
    void setName(const TwString& name) { m_name = name; }

private:
    TwString m_name;
};

// Saves the object into a temporary record and prints that record; "null" for a null pointer.
std::ostream& operator<<(std::ostream& os, const TwObject* object);

// Creates objects of one registered type.
class TwObjectFactory {
public:
    // The default factory: no components, the class of TwObject; registers itself.
    TwObjectFactory();
    // [type name, base type name] ("TwObject" is not added); does not register.
    TwObjectFactory(const std::type_info& classIdentity, const TwString& typeName, const TwString& baseTypeName);
    virtual ~TwObjectFactory() = default;
    TwObjectFactory& operator=(const TwObjectFactory&) = delete;

    // A new object of the factory's class; the caller owns it.
    virtual std::unique_ptr<TwObject> create() const;
    // A copy of this factory (same class, type path and run-time class) that registers
    // nothing: what the object manager keeps, so that a registered factory lives as long as
    // the process, whatever becomes of the object that registered it. Every factory class
    // overrides it.
    virtual std::unique_ptr<TwObjectFactory> clone() const;

    const TwObjectType& getObjectType() const { return m_type; }
    std::type_index getClassIdentity() const { return m_classIdentity; }
    const TwString& getTypeName() const { return m_type.getTypeName(); }
    // The last component, or "TwObject" when there is none.
    const TwString& getRootTypeName() const;
    // Appends the base type's components from the second on.
    void extendTypePath(const TwObjectType& baseType);

protected:
    TwObjectFactory(const TwObjectFactory&) = default;
    // Registers this factory with the object manager (the first registration of a name wins).
    void registerWithManager();
    // Throws TwRecordException "Cannot instantiate abstract class: <type name>".
    [[noreturn]] void refuseAbstract() const;

private:
    TwObjectType m_type;
    std::type_index m_classIdentity;
};

// The factory of a concrete class T: one static instance in the source file that defines T,
//     static const TwObjectFactoryT<TwVersion> s_factory(typeid(TwVersion), u"TwVersion", u"TwObject");
// registers T under its type name and the name of its nearest registered ancestor.
template <class T>
class TwObjectFactoryT : public TwObjectFactory {
    static_assert(std::is_base_of<TwObject, T>::value, "factories create TwObjects");

public:
    TwObjectFactoryT(const std::type_info& classIdentity, const TwString& typeName, const TwString& baseTypeName)
        : TwObjectFactory(classIdentity, typeName, baseTypeName) {
        registerWithManager();
    }
    // Value-initialised, so members that the class's field list leaves out hold defined values.
    std::unique_ptr<TwObject> create() const override { return std::unique_ptr<TwObject>(new T()); }
    std::unique_ptr<TwObjectFactory> clone() const override {
        return std::unique_ptr<TwObjectFactory>(new TwObjectFactoryT(*this));
    }

protected:
    TwObjectFactoryT(const TwObjectFactoryT&) = default;
};

// The factory of an abstract base: the name is known, creating refuses.
template <class T>
class TwObjectFactoryAbstractT : public TwObjectFactory {
    static_assert(std::is_base_of<TwObject, T>::value, "factories create TwObjects");

public:
    TwObjectFactoryAbstractT(const std::type_info& classIdentity, const TwString& typeName,
                             const TwString& baseTypeName)
        : TwObjectFactory(classIdentity, typeName, baseTypeName) {
        registerWithManager();
    }
    std::unique_ptr<TwObject> create() const override { refuseAbstract(); }
    std::unique_ptr<TwObjectFactory> clone() const override {
        return std::unique_ptr<TwObjectFactory>(new TwObjectFactoryAbstractT(*this));
    }

protected:
    TwObjectFactoryAbstractT(const TwObjectFactoryAbstractT&) = default;
};
