#pragma once
// The record schemas of one database: which record types get tables of their own, which of
// their fields become columns, which indexes exist, which types are sub-records stored inside
// other records, and whether rows carry a bucket column.
//
// TwXmlSchema reads a record schema text (TwBuiltinSchemas: the datastore, sync and empty
// schemas) once, in its constructor, into a TwXmlSchemaData that the database and its SQL
// generators share and only read from then on:
//     TwXmlSchema reader(TwBuiltinSchemas::LOCAL_VOLUME);
//     std::shared_ptr<TwXmlSchemaData> schemas = reader.getSchemaData();
// Unlike the process-wide schema table of the records layer, the base type comes from the
// text's base_type element (with its useBucketIndex flag); every type that is not the base type
// and does not derive from it is a sub-record.
//
// A text that does not parse, and any error in its content, ends the constructor with an
// exception, so that no database opens with schemas that silently went missing.
#include <map>
#include <memory>

#include "TwRecordSchema.h"
#include "TwString.h"

class TwConfigElement;
template <class T>
class TwXmlFileParser;

// Record type's own name (the first component of its type path) to its schema; exact,
// case-sensitive keys in code-unit order.
using TwSchemaMap = std::map<TwString, std::unique_ptr<TwRecordSchema>>;

class TwXmlSchemaData {
public:
    explicit TwXmlSchemaData(std::shared_ptr<TwSchemaMap> schemas) : m_schemas(std::move(schemas)) {}

    std::shared_ptr<const TwSchemaMap> getSchemas() const { return m_schemas; }
    // The schema of exactly that type name, or null.
    const TwRecordSchema* getSchema(const TwString& typeName) const;
    // Empty when the text had no base_type.
    const TwString& getBaseType() const { return m_baseType; }
    bool useBucketIndex() const { return m_useBucketIndex; }

    // Used by the reader only.
    void setBaseType(const TwString& name) { m_baseType = name; }
    void setUseBucketIndex(bool use) { m_useBucketIndex = use; }

private:
    std::shared_ptr<TwSchemaMap> m_schemas;
    TwString m_baseType;
    bool m_useBucketIndex = false;
};

class TwXmlSchema {
public:
    // Loads and reads the text. A text that does not load throws TwSqliteSchemaException with
    // the parser's message (after the error line); a malformed schema throws
    // TwConfigElementException (a missing element or attribute, a bad boolean, an unknown
    // field type, a bad default) or TwRecordSchemaException (code 2: an index on an undefined
    // or unshredded field; code 6: a map of a type without schema).
    explicit TwXmlSchema(TwString text);
    ~TwXmlSchema();
    TwXmlSchema(const TwXmlSchema&) = delete;
    TwXmlSchema& operator=(const TwXmlSchema&) = delete;

    std::shared_ptr<TwXmlSchemaData> getSchemaData() const { return m_data; }
    // The schema read for that type name, or null.
    const TwRecordSchema* findSchema(const TwString& typeName) const;

private:
    bool loadDocument();
    void parse();
    void check() const;

    TwString m_text;
    std::shared_ptr<TwXmlFileParser<TwConfigElement>> m_parser;
    TwConfigElement* m_root = nullptr;
    std::shared_ptr<TwSchemaMap> m_schemas;
    std::shared_ptr<TwXmlSchemaData> m_data;
};
