#pragma once
// Turns the record schemas of one database into the one SQL text that creates its tables: the
// base table TwBase (every record whole, under its path), one table per shredded record type
// with a column per shredded scalar field, and their indexes. Every statement is of the
// IF NOT EXISTS kind, so running the text on a database that has its tables changes nothing.
//
// Per-type tables, columns in order: id (the TwBase row of the top-level record), bucket_id
// (when the schemas use a bucket index), field_context and field_name (in a sub-record table:
// the path to the map or sub-record field and the entry's key), then the shredded scalar fields
// in name order. Index columns: bucket_id first for a user index, then field_context and (unless
// any_map) field_name in a sub-record table, then the index's own fields; a special index lists
// only its own fields.
#include <memory>

#include "TwString.h"

class TwRecordSchema;
class TwSqliteStatement;
class TwXmlSchemaData;

class TwSqliteCreateGenerator {
public:
    explicit TwSqliteCreateGenerator(std::shared_ptr<const TwXmlSchemaData> schemas);

    // Stores the whole text into the statement (with an empty name) and returns it. A shredded
    // field of an unknown item type throws TwSqliteSchemaException "Schema item type was not
    // recognized " and leaves the statement untouched.
    TwSqliteStatement& generate(TwSqliteStatement& statement);
    // Appends the statements of one record type; nothing for a schema that is not shredded.
    void generateTypeTable(TwString& text, const TwRecordSchema& schema);

private:
    std::shared_ptr<const TwXmlSchemaData> m_data;
};
