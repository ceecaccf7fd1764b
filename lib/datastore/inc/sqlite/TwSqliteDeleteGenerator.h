#pragma once
// The statements that take a record out of a database: for its type and each supertype with a
// table, the type's row, then the rows of its shredded sub-records and map entries (each
// sub-record type once: by id they all go together), and at the schemas' base type the TwBase
// row. The insert generator uses sqlDeleteType to remove the rows of one map entry or one
// sub-record (by id, field_context and field_name).
//
// Statements are DELETE writes: whole-row deletes carry the record's id as row id, those with
// field conditions -1. Context and name are written as SQL string literals with their quotes
// doubled, so that a key matches as the insert generator stored it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TwDsId;
class TwObjectType;
class TwRecord;
class TwSqliteStatement;
class TwSqliteWriteStatement;
class TwXmlSchemaData;

class TwSqliteDeleteGenerator {
public:
    explicit TwSqliteDeleteGenerator(std::shared_ptr<const TwXmlSchemaData> schemas);

    // Appends the deletes of the record (only its type is read) to the list and stores all
    // their texts, one after the other, into the statement (empty name), which it returns. A
    // failed level (id 0 for a type that has a table) throws TwSqliteException
    // "TwSqliteDeleteGenerator failed"; statements appended before stay in the list.
    TwSqliteStatement& generate(TwSqliteStatement& statement, const TwDsId& path, const TwRecord& record, int64_t id,
                                std::vector<TwSqliteWriteStatement>& out);
    // The deletes of one type's rows under the context and name, of their sub-records' rows
    // and, at the base type, of the TwBase row; each text is also appended to log. 0, or 4.
    int sqlDeleteType(std::string& log, std::vector<TwSqliteWriteStatement>& out, const TwObjectType& type,
                      const TwDsId& path, const std::string& context, const std::string& name, int64_t id);

private:
    std::shared_ptr<const TwXmlSchemaData> m_data;
};
