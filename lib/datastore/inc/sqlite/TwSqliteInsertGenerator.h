#pragma once
// The rows that keep a record's shredded fields in step with its TwBase row: for the record's
// type and each supertype with a table, one REPLACE row; one row per sub-record entry of every
// shredded map field (context "<map>." at the top, the key as name) and per shredded sub-record
// field; and the deletes of the rows whose map entries or sub-records are gone since the
// previous version. The list comes in this order, level by level from the record's own type up:
// the level's row, then per record field (name order) the deletes of its pruned entries and its
// entries' rows, each followed by its own sub-rows.
//
// Columns of a row: id, bucket_id (with a bucket index; a dsid without bucket gives 4294967295),
// field_context and field_name (sub-record tables), typename (the base type's table: the type
// path from the most generic type down, without the base type and TwObject, each name followed
// by "."), then the shredded scalar fields in name order. A field the record lacks (or holds as
// a sub-record) takes its schema default, or "NULL" without one. Stored strings are escaped with
// TwSqliteQueryGenerator::escapeSqlString: stored databases rely on that form.
//
// A REPLACE carries its values in column order for the connection's prepared statement of the
// table; its SQL text serves the logs only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwString.h"

class TwDsId;
class TwFieldSchema;
class TwObjectType;
class TwRecord;
class TwRecordSchema;
class TwSqliteWriteStatement;
class TwXmlSchemaData;

// The column list, value list and bind values of one row.
class TwSqliteInsertRow {
public:
    // Without text only the bind values are kept (the column list stays empty). The statement
    // joins the values into its SQL text itself, when a log line asks for it.
    explicit TwSqliteInsertRow(bool withText = true) : m_withText(withText) {}
    // Room for about that many columns.
    void reserve(size_t columns);
    void addColumn(const std::string& column);
    // The column, then the text unchanged into the bind values.
    void addValue(const std::string& column, std::string value);
    // The number as unsigned decimal (the column must have been added).
    void addIntValue(uint64_t value);

    const std::string& columns() const { return m_columns; }
    const std::vector<std::string>& bindValues() const { return m_bind; }
    std::vector<std::string> takeBindValues() { return std::move(m_bind); }
    std::string takeColumns() { return std::move(m_columns); }

private:
    std::string m_columns;
    std::vector<std::string> m_bind;
    bool m_firstColumn = true;
    bool m_withText = true;
};

class TwSqliteInsertGenerator {
public:
    explicit TwSqliteInsertGenerator(std::shared_ptr<const TwXmlSchemaData> schemas);

    // Appends the statements of the record (id: its TwBase row; previous: the version stored
    // before, or null). Any failed level throws TwSqliteException "Sqlite insert generateType
    // failed "; statements appended before stay in the list.
    void generate(int64_t id, const TwDsId& path, const TwRecord& record, const TwRecord* previous,
                  std::vector<TwSqliteWriteStatement>& out);
    // The same rows of the record without a previous version, with their values only (no SQL
    // text): what a stored version is compared by.
    void generateValues(int64_t id, const TwDsId& path, const TwRecord& record,
                        std::vector<TwSqliteWriteStatement>& out);

    // One type level of one record under a context and name: 0, or 4.
    int generateType(std::string& log, std::vector<TwSqliteWriteStatement>& out, const TwRecord& record,
                     const TwRecord* previous, const TwObjectType& type, const TwDsId& path, int64_t id,
                     const std::string& context, const std::string& name);

    // The value texts of one shredded scalar field; a value of another kind than the schema's
    // throws TwSqliteException "Field type in record does not match type specified in schema".
    std::string getFieldValue(const TwRecord& record, const TwFieldSchema& field) const;
    std::string getDefaultValue(const TwFieldSchema& field) const;

private:
    int addSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out, const TwRecord& record,
                     const TwRecord* previous, const TwFieldSchema& field, const TwDsId& path, int64_t id,
                     const std::string& context, const std::string& name);
    int addMapSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out, const TwRecord& record,
                        const TwRecord* previous, const TwFieldSchema& field, const TwDsId& path, int64_t id,
                        const std::string& subContext);
    int addSimpleSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out, const TwRecord& record,
                           const TwRecord* previous, const TwFieldSchema& field, const TwDsId& path, int64_t id,
                           const std::string& subContext);
    void addBucketId(TwSqliteInsertRow& row, const TwDsId& path) const;
    void addFieldNameContext(TwSqliteInsertRow& row, const std::string& context, const std::string& name) const;
    void addTypeName(TwSqliteInsertRow& row, const TwRecord& record) const;
    void addShreddedFields(TwSqliteInsertRow& row, const TwRecord& record, const TwRecordSchema& schema) const;
    std::string getStringValue(const class TwValue& value, const TwFieldSchema& field) const;
    std::string fieldValue(const TwRecord& record, const TwFieldSchema& field, const std::string& name) const;

    std::shared_ptr<const TwXmlSchemaData> m_data;
    // The bucket column's text of the last path seen.
    mutable TwString m_bucketPath;
    mutable std::string m_bucketText;
    bool m_traceSql = false;
    bool m_valuesOnly = false;
};
