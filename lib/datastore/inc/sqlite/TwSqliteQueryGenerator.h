#pragma once
// Turns one test specification of a query into one SELECT that pre-selects the stored records
// (TwBase.data) which may satisfy it; the result bridge tests every row again in memory, so
// whatever the SQL cannot express is left out and decided there.
//
// The statement: the shortcut "SELECT /* no testspec */ data FROM 'TwBase' WHERE p = '<dsid>';"
// for a single object without specification; otherwise the FROM list (TwBase, the base type's
// table whenever a condition names it, the tables of the test conditions), the bucket condition
// (or a LIKE on the path, or "1" for "/"), the conditions of the test operators, the type,
// deleted-flag and change-id conditions, the id and bucket joins, ORDER BY and a LIMIT. The
// LIMIT (first result + maximum, no offset: the bridge applies the window) is written only when
// every condition of the one specification of the query selects exactly what the in-memory test
// accepts.
//
// Literals: a string is written from the form the insert generator stores (escapeSqlString)
// with its quotes doubled once more, a path with its quotes doubled, so a value holding quotes
// compares equal to its stored row and no value or name can change what the statement does.
// Names in the comment cannot end it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TwObject.h"
#include "TwQuery.h"
#include "TwString.h"
#include "TwTestOp.h"

class TwCompOp;
class TwFieldsNotEqualOp;
class TwSqliteStatement;
class TwXmlSchemaData;

// One translation scope: where field lookups start, the field context of the enclosing map or
// sub-record test, the tables its conditions named and the operators being translated.
struct TwSqliteQueryContext {
    TwObjectType type;
    std::string fieldContext;
    bool distinct = false;
    std::set<std::string> tables;
    std::vector<const TwTestOp*> chain;
};

// Carries a parent membership specification into the translation: a membership test of a
// vector name within one bucket. Its clone is a plain TwMemberOp.
class TwSqliteParentOpStub : public TwMemberOp {
public:
    // Throws TwSqliteException "parent op not scoped to valid bucket id" for the bucket -1.
    TwSqliteParentOpStub(const char16_t* vectorName, int32_t bucketId);
    ~TwSqliteParentOpStub() override;
    const TwString& getVectorName() const { return m_vectorName; }
    int32_t getBucketId() const { return m_bucketId; }

private:
    TwString m_vectorName;
    int32_t m_bucketId;
};

class TwSqliteQueryGenerator {
public:
    // Where a field is stored.
    struct FieldTable {
        bool found = false;
        std::string table;
        uint8_t itemType = 0;
        bool map = false;
        TwObjectType realType;
    };

    // Neither the query nor the test specification is owned; spec null: the query has none.
    TwSqliteQueryGenerator(std::shared_ptr<const TwXmlSchemaData> schemas, const TwQuery& query,
                           const TwQuery::TestSpec* spec);
    ~TwSqliteQueryGenerator();

    // The statement, named after the query ("no testspec" for the shortcut). Throws
    // TwSqliteException for an order field it cannot place, and the bare text
    // "recursive membership specification query generation" for a recursive child spec.
    TwSqliteStatement generate();

    // Always throw their bare texts: there is no SQL for these.
    [[noreturn]] void generateBucketChidSql();
    [[noreturn]] void generateResultCountQuerySql();

    // Surrounding single quotes dropped (a lone quote counts), every remaining one doubled.
    static std::string escapeSqlString(const std::string& text);

    FieldTable findFieldTable(const TwSqliteQueryContext& context, const std::string& field) const;
    // The bucket or path condition for the table, appended to out; true when it is a condition
    // on 'TwBase'.'p'.
    bool generatePathCondition(const std::string& table, std::string& out);
    bool isShreddedField(const std::string& field, const TwString& typeName) const;

    // The translation of test operators; each answers whether it wrote (or needed) nothing the
    // enclosing step has to replace.
    std::unique_ptr<TwTestOp> createTestOp();
    bool generateOpSql(TwSqliteQueryContext& context, const TwTestOp* op, std::string& out);
    bool generateValueSql(const TwValue& value, std::string& out) const;
    // Whether the last translation selected exactly what the in-memory test accepts.
    bool isExact() const { return m_exact; }

private:
    TwSqliteStatement generateNoTestSpecQuery();
    void generateTestSpecQuery();
    void generateQuery(TwSqliteQueryContext& context);
    void generateJoins(TwSqliteQueryContext& context);
    std::string orderTable(TwSqliteQueryContext& context);

    bool generateTestOpSql(TwSqliteQueryContext& context, const TwCompOp& op, std::string& out);
    bool generateBoolOpSql(TwSqliteQueryContext& context, const TwBoolOp& op, std::string& out);
    bool generateFieldsNotEqualSql(TwSqliteQueryContext& context, const TwFieldsNotEqualOp& op, std::string& out);
    bool generateMapOpSql(TwSqliteQueryContext& context, const TwTestOp& op, const std::string& field,
                          const TwTestOp* entryOp, std::string key, bool subObject, std::string& out);
    bool generateSubOpSql(TwSqliteQueryContext& context, const TwTestOp& op, const TwTestOp* entryOp,
                          const std::string& contextName, const std::string& key, const TwObjectType& entryType,
                          bool subObject, std::string& out);
    bool generateMembershipJoin(TwSqliteQueryContext& context, const TwSqliteParentOpStub& op);
    // Whether the value a row stores for a missing field satisfies "column op literal".
    bool missingSatisfies(const FieldTable& where, const std::string& field, const std::string& op,
                          const std::string& literal) const;

    std::string baseType() const;
    bool hasBaseTable() const;

    std::shared_ptr<const TwXmlSchemaData> m_data;
    const TwQuery& m_query;
    const TwQuery::TestSpec* m_spec;
    std::unique_ptr<TwQuery::TestSpec> m_ownSpec;
    bool m_specGiven;
    TwPath m_path;
    std::string m_sql;
    std::string m_condition;
    std::string m_pathText;
    std::string m_memberText;
    bool m_bucketCondition = false;
    bool m_joinBase = false;
    bool m_exact = true;
};
