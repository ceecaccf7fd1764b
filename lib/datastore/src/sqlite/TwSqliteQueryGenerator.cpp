#include "TwSqliteQueryGenerator.h"

#include <sstream>

#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwRecordSchema.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.queryGenerator");
TW_LOG_CATEGORY(s_testOpLog, "datastore.testop");

namespace {

const char* const kBase = "TwBase";
// The notify-mask bit under which an execution also delivers deleted objects, and the bits that
// select live ones.
const uint32_t kDeletedBit = 4;
const uint32_t kLiveBits = 1 | 128 | 256;

// Every single quote doubled: the text then stands inside an SQL string literal as itself.
std::string doubled(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string typePathOf(const TwObjectType& type) {
    std::ostringstream os;
    type.printTypePath(os);
    return os.str();
}

// The query's name inside the SELECT comment: "*/" cannot end it (the UTF-8 text ends at a
// zero unit, so none reaches the statement).
std::string commentText(const TwString& name) {
    std::string text = toUtf8(name);
    for (size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at + 2))
        text.insert(at + 1, " ");
    return text;
}

bool isIntegerColumn(uint8_t itemType) {
    return itemType == TwFieldSchema::INT || itemType == TwFieldSchema::UINT || itemType == TwFieldSchema::BOOL;
}

// "a op b" for a three-way comparison result.
bool applies(const std::string& op, int cmp) {
    if (op == "=" || op == "IS")
        return cmp == 0;
    if (op == "!=" || op == "IS NOT")
        return cmp != 0;
    if (op == "<")
        return cmp < 0;
    if (op == "<=")
        return cmp <= 0;
    if (op == ">")
        return cmp > 0;
    return cmp >= 0;
}

template <class T>
int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parent membership carrier

TwSqliteParentOpStub::TwSqliteParentOpStub(const char16_t* vectorName, int32_t bucketId)
    : m_vectorName(vectorName ? vectorName : u""), m_bucketId(bucketId) {
    if (bucketId == -1)
        TW_THROW(s_testOpLog, TwSqliteException(0, u"parent op not scoped to valid bucket id"));
}

TwSqliteParentOpStub::~TwSqliteParentOpStub() = default;

// ---------------------------------------------------------------------------------------------
// Generator

TwSqliteQueryGenerator::TwSqliteQueryGenerator(std::shared_ptr<const TwXmlSchemaData> schemas, const TwQuery& query,
                                               const TwQuery::TestSpec* spec)
    : m_data(std::move(schemas)), m_query(query), m_spec(spec), m_specGiven(spec != nullptr) {}

TwSqliteQueryGenerator::~TwSqliteQueryGenerator() = default;

std::string TwSqliteQueryGenerator::baseType() const { return toUtf8(m_data->getBaseType()); }

bool TwSqliteQueryGenerator::hasBaseTable() const {
    const TwRecordSchema* schema = m_data->getBaseType().empty() ? nullptr : m_data->getSchema(m_data->getBaseType());
    return schema && schema->isShredded();
}

std::string TwSqliteQueryGenerator::escapeSqlString(const std::string& text) {
    std::string inner = text;
    if (!inner.empty() && inner.front() == '\'' && inner.back() == '\'')
        inner = inner.size() == 1 ? std::string() : inner.substr(1, inner.size() - 2);
    return doubled(inner);
}

void TwSqliteQueryGenerator::generateBucketChidSql() {
    throw TwString(u"generateBucketChidSql not supported in sqlite query generation");
}

void TwSqliteQueryGenerator::generateResultCountQuerySql() {
    throw TwString(u"generateResultCountQuerySql not supported in sqlite query generation");
}

TwSqliteStatement TwSqliteQueryGenerator::generate() {
    m_path = m_query.getPath();
    const TwDsId dsid(m_path);
    if (!m_spec && dsid.isValid() && !dsid.isBucketDsId())
        return generateNoTestSpecQuery();
    if (!m_spec) {
        TwObjectType type(m_data->getBaseType());
        if (TwObjectFactory* factory = TwObjectManager::instance().findFactory(m_data->getBaseType(), false))
            type = factory->getObjectType();
        m_ownSpec = std::make_unique<TwQuery::TestSpec>(type, nullptr, -1, 0);
        m_spec = m_ownSpec.get();
    }
    generateTestSpecQuery();
    TW_LOG_DEBUG1(s_log, "query sql = " << m_sql);
    return TwSqliteStatement(m_sql, m_query.getName());
}

TwSqliteStatement TwSqliteQueryGenerator::generateNoTestSpecQuery() {
    // A valid dsid holds no quote; doubled all the same.
    m_sql = "SELECT /* no testspec */ data FROM 'TwBase' WHERE p = '" + doubled(toUtf8(m_path.getText())) + "';";
    TW_LOG_DEBUG1(s_log, "query sql = " << m_sql);
    return TwSqliteStatement(m_sql, u"no testspec");
}

void TwSqliteQueryGenerator::generateTestSpecQuery() {
    std::unique_ptr<TwTestOp> test = createTestOp();
    TwSqliteQueryContext top;
    top.type = m_spec->getType();
    std::string condition;
    if (!generateOpSql(top, test.get(), condition)) {
        TW_LOG_DEBUG1(s_log, "could not generate query for test spec of " << m_query.getName() << " for type "
                                                                          << typePathOf(m_spec->getType()));
        condition.clear();
        m_exact = false;
    }
    m_condition = condition;
    const std::string order = orderTable(top);
    generateQuery(top);
    if (!m_memberText.empty())
        m_sql += m_memberText;
    else
        generateJoins(top);
    if (!order.empty())
        m_sql += " ORDER BY '" + order + "'.'" + m_spec->getOrderByField() + "'" +
                 (m_spec->getOrderAscending() ? "" : " DESC");
    // Only a pre-selection that matches the in-memory test row for row may be cut short; the
    // bridge skips the first results itself.
    if (m_spec->getResMax() != -1 && m_exact && m_query.size() == 1)
        m_sql += " LIMIT " + std::to_string(int64_t(m_spec->getResFirst()) + m_spec->getResMax());
}

std::string TwSqliteQueryGenerator::orderTable(TwSqliteQueryContext& context) {
    const std::string& field = m_spec->getOrderByField();
    if (field.empty())
        return std::string();
    if (field == "rank") {
        if (!m_spec->getMemberSpec())
            TW_THROW(s_log, TwSqliteException(0, u"unsupported order-by:" + toWideFromUtf8(field.c_str())));
        context.tables.insert("TwRefVectorMembership");
        m_exact = false;
        return "TwRefVectorMembership";
    }
    const FieldTable where = findFieldTable(context, field);
    if (!where.found)
        TW_THROW(s_log, TwSqliteException(0, u"could not generate order by: table not found for field: " +
                                                 toWideFromUtf8(field.c_str())));
    const TwRecordSchema* schema = m_data->getSchema(toWideFromUtf8(where.table.c_str()));
    if (schema && schema->isSubrecord())
        m_exact = false;  // one row per entry
    context.tables.insert(where.table);
    return where.table;
}

void TwSqliteQueryGenerator::generateQuery(TwSqliteQueryContext& context) {
    const std::string base = baseType();
    const TwObjectType& type = m_spec->getType();
    // The base type's table takes part only when the test specification's type is stored in it.
    const bool baseTable = hasBaseTable() && (type.isEmpty() || type.isA(m_data->getBaseType()));
    if (!baseTable)
        m_exact = false;

    m_sql = "SELECT /* " + commentText(m_query.getName()) + (context.distinct ? " */ DISTINCT data FROM " : " */ data FROM ");

    const bool onBasePath = generatePathCondition("TwDatastoreObject", m_pathText);
    m_bucketCondition = !onBasePath && m_path.getText() != u"/";
    if (onBasePath || (m_bucketCondition && !TwDsId(m_path).isBucketDsId()))
        m_exact = false;

    std::string typeCondition, deletedCondition, chidCondition;
    if (baseTable) {
        TwString names;
        const std::vector<TwString>& components = type.getComponents();
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            if (*it != m_data->getBaseType() && *it != u"TwObject")
                names += *it + u".";
        if (!names.empty()) {
            if (isShreddedField("typename", m_data->getBaseType())) {
                const std::string text = toUtf8(names);
                typeCondition = " AND ('" + base + "'.'typename' LIKE '" + doubled(text) + "%')";
                if (text.find_first_of("%_") != std::string::npos)
                    m_exact = false;
            } else {
                m_exact = false;
            }
        }
        const uint32_t mask = m_query.getNotifyMask();
        if (!(mask & kDeletedBit) && isShreddedField("d", m_data->getBaseType()))
            deletedCondition = " AND ('" + base + "'.'d' = 0)";
        if (!(mask & kLiveBits))
            m_exact = false;
        const int64_t chidMin = m_query.getChidMin();
        if (!m_query.getIgnoreChidMin() && chidMin != 0) {
            // A record without "ch" passes in memory but is stored with 0: never exact.
            m_exact = false;
            if (isShreddedField("ch", m_data->getBaseType()))
                chidCondition = " AND ('" + base + "'.'ch' >= " + std::to_string(chidMin) + ")";
        }
    } else if (m_query.getNotifyMask() != 0 || m_query.getChidMin() != 0) {
        m_exact = false;
    }

    const bool tablesNameBase = context.tables.count(base) > 0;
    const bool joinBase = baseTable && (m_specGiven || !typeCondition.empty() || !deletedCondition.empty() ||
                                        !chidCondition.empty() || m_bucketCondition || tablesNameBase);
    m_joinBase = joinBase;
    context.tables.erase(base);
    context.tables.erase(kBase);

    m_sql += "'TwBase'";
    if (joinBase)
        m_sql += ", '" + base + "'";
    for (const std::string& table : context.tables)
        m_sql += ", '" + table + "'";

    const TwString& hints = m_query.getHints();
    if (hints == u"idx_b_rm_orph" || hints == u"idx_b_fn_fc_TwPermissionsSet" || hints == u"idx_b_mon_tmp" ||
        hints == u"idx_b_over_quota")
        m_sql += " indexed by " + toUtf8(hints);

    const std::string& t = m_condition;
    const std::string& p = m_pathText;
    if (joinBase) {
        m_sql += " WHERE 'TwBase'.'id' = '" + base + "'.'id'";
        if (onBasePath) {
            m_sql += " AND " + (t.empty() ? std::string() : t + " AND ") + p;
        } else {
            m_sql += " ";
            if (!t.empty())
                m_sql += "AND " + t;
            if (!p.empty())
                m_sql += " AND " + p;
        }
        m_sql += typeCondition + deletedCondition + chidCondition;
    } else {
        std::string where = t;
        // A bucket condition names the base type's table, which is not joined here.
        if (m_bucketCondition)
            m_exact = false;
        else if (!p.empty())
            where += (where.empty() ? "" : " AND ") + p;
        if (where.empty() && (!context.tables.empty() || !m_memberText.empty()))
            where = "1";
        if (!where.empty())
            m_sql += " WHERE " + where;
    }
}

void TwSqliteQueryGenerator::generateJoins(TwSqliteQueryContext& context) {
    const std::string ref = m_joinBase ? baseType() : kBase;
    std::string joins;
    for (const std::string& table : context.tables)
        joins += " AND ('" + ref + "'.id = '" + table + "'.id)";
    if (m_bucketCondition && m_data->useBucketIndex()) {
        const std::string bucket = std::to_string(static_cast<uint32_t>(m_path.getBucketId()));
        for (const std::string& table : context.tables)
            joins += " AND ('" + table + "'.'bucket_id' = " + bucket + ")";
    }
    m_sql += joins;
}

bool TwSqliteQueryGenerator::generatePathCondition(const std::string& table, std::string& out) {
    const TwString& text = m_path.getText();
    if (text == u"/") {
        if (out.empty())
            out = "1";
        return false;
    }
    const int32_t bucket = m_path.getBucketId();
    const TwRecordSchema* schema = m_data->getSchema(toWideFromUtf8(table.c_str()));
    if (bucket != -1 && m_data->useBucketIndex() && schema && schema->isShredded()) {
        out += "('" + table + "'.'bucket_id' = " + std::to_string(static_cast<uint32_t>(bucket)) + ")";
        return false;
    }
    if (text.empty()) {
        out += "('TwBase'.'p' LIKE '%')";
    } else {
        TwString prefix = text;
        prefix += m_path.getSeparator();
        out += "('TwBase'.'p' LIKE '" + doubled(toUtf8(prefix)) + "%')";
    }
    return true;
}

TwSqliteQueryGenerator::FieldTable TwSqliteQueryGenerator::findFieldTable(const TwSqliteQueryContext& context,
                                                                          const std::string& field) const {
    FieldTable result;
    if (field == "p") {
        result.found = true;
        result.table = kBase;
        result.itemType = TwFieldSchema::PATH;
        return result;
    }
    const TwString name = toWideFromUtf8(field.c_str());
    TwObjectType type = context.type;
    for (;;) {
        const TwRecordSchema* schema = m_data->getSchema(type.getTypeName());
        if (schema) {
            auto it = schema->fields().find(name);
            if (it != schema->fields().end()) {
                const TwFieldSchema& item = it->second;
                if (!item.isShredded())
                    return result;
                result.found = true;
                result.table = toUtf8(type.getTypeName());
                result.itemType = item.getType();
                result.map = item.isMap();
                if (item.getType() == TwFieldSchema::RECORD)
                    result.realType = item.getSubtype();
                return result;
            }
        }
        TwObjectType parent;
        if (!type.getBaseType(parent))
            return result;
        type = parent;
    }
}

bool TwSqliteQueryGenerator::isShreddedField(const std::string& field, const TwString& typeName) const {
    const TwRecordSchema* schema = m_data->getSchema(typeName);
    if (!schema || !schema->isShredded())
        return false;
    auto it = schema->fields().find(toWideFromUtf8(field.c_str()));
    return it != schema->fields().end() && it->second.isShredded();
}

// ---------------------------------------------------------------------------------------------
// Translation of the test operators

std::unique_ptr<TwTestOp> TwSqliteQueryGenerator::createTestOp() {
    const TwTestOp* op = m_spec->getTestOp();
    const TwMembershipSpec* member = m_spec->getMemberSpec();
    if (dynamic_cast<const TwRecursiveChildSpec*>(member))
        throw TwString(u"recursive membership specification query generation");
    if (dynamic_cast<const TwParentSpec*>(member)) {
        if (op) {
            TW_LOG_ERROR(s_log, "test ops not yet supported in conjuction with ParentSpec test specifications, not "
                                "generating test op sql.");
            m_exact = false;
        }
        return std::make_unique<TwSqliteParentOpStub>(member->getVectorName().c_str(), m_path.getBucketId());
    }
    if (const auto* child = dynamic_cast<const TwChildSpec*>(member)) {
        auto test = std::make_unique<TwMemberOp>(child->getVectorId(), child->getVectorName(), child->getIncludeRemoved());
        if (op)
            return std::make_unique<TwAndOp>(op->clone(), std::move(test));
        return test;
    }
    if (member)
        m_exact = false;  // a plain membership spec is left to the volume
    return op ? op->clone() : nullptr;
}

bool TwSqliteQueryGenerator::generateOpSql(TwSqliteQueryContext& context, const TwTestOp* op, std::string& out) {
    if (!op)
        return true;
    if (!op->isEvaluable()) {
        m_exact = false;
        return true;
    }
    context.chain.push_back(op);
    bool result = false;
    if (const auto* comp = dynamic_cast<const TwCompOp*>(op)) {
        result = generateTestOpSql(context, *comp, out);
    } else if (const auto* boolean = dynamic_cast<const TwBoolOp*>(op)) {
        result = generateBoolOpSql(context, *boolean, out);
    } else if (const auto* parent = dynamic_cast<const TwSqliteParentOpStub*>(op)) {
        result = generateMembershipJoin(context, *parent);
    } else if (const auto* map = dynamic_cast<const TwMapOp*>(op)) {
        // Mode 3 names a field of the record, not a key: no key condition.
        const std::string key = map->getMode() == TwMapOp::KEY_FIELD ? std::string() : map->getMapKeyName();
        result = generateMapOpSql(context, *op, map->getMapFieldName(), map->getEntryOp(), key, false, out);
    } else if (const auto* sub = dynamic_cast<const TwSubObjectOp*>(op)) {
        result = generateMapOpSql(context, *op, sub->getFieldName(), sub->getInnerOp(), sub->getFieldName(), true, out);
    } else if (const auto* pair = dynamic_cast<const TwFieldsNotEqualOp*>(op)) {
        result = generateFieldsNotEqualSql(context, *pair, out);
    } else {
        TW_LOG_DEBUG1(s_log, "could not generate test op sql. not implemented for the specified test op.");
    }
    context.chain.pop_back();
    if (!result)
        m_exact = false;
    return result;
}

bool TwSqliteQueryGenerator::generateValueSql(const TwValue& value, std::string& out) const {
    switch (value.getType()) {
    case TwValue::TYPE_NULL:
        out += "NULL";
        return true;
    case TwValue::TYPE_INT: {
        int64_t v = 0;
        value.getInt64(v);
        out += std::to_string(v);
        return true;
    }
    case TwValue::TYPE_UINT: {
        uint64_t v = 0;
        value.getUInt64(v);
        out += std::to_string(v);
        return true;
    }
    case TwValue::TYPE_BOOL: {
        bool v = false;
        value.getBool(v);
        out += v ? "1" : "0";
        return true;
    }
    case TwValue::TYPE_STRING: {
        std::string text;
        value.getString(text);
        out += text;
        return true;
    }
    case TwValue::TYPE_PATH: {
        TwPath path;
        value.getPath(path);
        out += "'" + toUtf8(path.getText()) + "'";
        return true;
    }
    default:
        return false;
    }
}

bool TwSqliteQueryGenerator::missingSatisfies(const FieldTable& where, const std::string& field, const std::string& op,
                                              const std::string& literal) const {
    // What the row holds for a missing field: its schema default, else NULL, which an integer
    // column stores as 0 and a text column as the text NULL.
    TwString defaultText;
    if (const TwRecordSchema* schema = m_data->getSchema(toWideFromUtf8(where.table.c_str()))) {
        auto it = schema->fields().find(toWideFromUtf8(field.c_str()));
        if (it != schema->fields().end())
            defaultText = it->second.getDefault();
    }
    const std::string text = toUtf8(defaultText);
    if (isIntegerColumn(where.itemType)) {
        long long stored = 0;
        if (!text.empty())
            stored = where.itemType == TwFieldSchema::BOOL ? (text == "true" ? 1 : 0) : std::atoll(text.c_str());
        // The literal as SQLite reads it against an INTEGER column: a number, or a text that
        // orders after every number.
        char* end = nullptr;
        const long long number = std::strtoll(literal.c_str(), &end, 10);
        if (literal.empty() || *end != '\0')
            return applies(op, -1);
        return applies(op, threeWay(stored, number));
    }
    std::string stored = "NULL";
    if (!text.empty())
        stored = where.itemType == TwFieldSchema::STRING ? escapeSqlString(text) : text;
    return applies(op, threeWay(stored, literal));
}

bool TwSqliteQueryGenerator::generateTestOpSql(TwSqliteQueryContext& context, const TwCompOp& op, std::string& out) {
    const std::string& field = op.getFieldName();
    const FieldTable where = findFieldTable(context, field);
    if (!where.found) {
        TW_LOG_DEBUG1(s_log, "could not generate test op sql. the field is not shredded: " << field);
        return false;
    }
    const TwValue& value = op.getValue();
    int kind = value.getType();
    if (kind == TwValue::TYPE_RECORD || kind > TwValue::TYPE_PATH)
        kind = TwValue::TYPE_BINARY;
    const bool equal = dynamic_cast<const TwEqualOp*>(&op) != nullptr;
    const bool notEqual = dynamic_cast<const TwNotEqualOp*>(&op) != nullptr;
    const bool isNull = kind == TwValue::TYPE_NULL;
    if (where.map || (kind != where.itemType && !((equal || notEqual) && isNull))) {
        TW_LOG_ERROR(s_log, "could not generate test op sql. the field is the wrong type: " << field);
        // The test then gives its default for every row: with a true default every row passes.
        if (op.getDefault())
            return false;
        out += "FALSE";
        return true;
    }
    std::string opText;
    if (equal) {
        opText = isNull ? "IS" : "=";
    } else if (notEqual) {
        opText = isNull ? "IS NOT" : "!=";
    } else if (dynamic_cast<const TwCaselessCompareOp*>(&op)) {
        // SQL "=" would drop rows whose text differs only in case.
        TW_LOG_DEBUG1(s_log, "could not generate test op sql. caseless comparison left to the record test: " << field);
        return false;
    } else if (kind == TwValue::TYPE_STRING || kind == TwValue::TYPE_PATH) {
        TW_LOG_ERROR(s_log, ">, >=, <, <= comparisons with string types are not allowed because mysql comparisons "
                            "are case insensitive");
        return false;
    } else if (dynamic_cast<const TwGreaterThanOp*>(&op)) {
        opText = ">";
    } else if (dynamic_cast<const TwLessThanOp*>(&op)) {
        opText = "<";
    } else if (dynamic_cast<const TwGreaterThanEqualOp*>(&op)) {
        opText = ">=";
    } else if (dynamic_cast<const TwLessThanEqualOp*>(&op)) {
        opText = "<=";
    } else {
        TW_LOG_ERROR(s_log, "could not generate test op sql. not implemented for the specified comparison operator.");
        return false;
    }
    // A text column holds strings in their escaped form, in which different values may meet
    // (and the text NULL for a missing field): "differs" cannot be decided there.
    if (notEqual && !isIntegerColumn(where.itemType))
        return false;

    std::string literal;
    if (!generateValueSql(value, literal)) {
        TW_LOG_DEBUG1(s_log, "could not generate value sql for test op.");
        return false;
    }
    // What SQLite reads from the literal: the form the row stores.
    const std::string stored = escapeSqlString(literal);
    const std::string sqlLiteral = doubled(stored);
    const std::string readBack = kind == TwValue::TYPE_PATH ? literal.substr(1, literal.size() - 2) : stored;

    const bool missing = missingSatisfies(where, field, opText, isNull ? "NULL" : readBack);
    if (op.getDefault() && !missing)
        return false;  // a row without the field passes in memory
    if (!op.getDefault() && missing)
        m_exact = false;
    if (kind == TwValue::TYPE_STRING || where.itemType == TwFieldSchema::STRING)
        m_exact = false;  // escaped forms of different strings may meet

    context.tables.insert(where.table);
    out += " ('" + where.table + "'.'" + field + "' " + opText + " '" +
           (kind == TwValue::TYPE_STRING ? sqlLiteral : stored) + "') ";
    return true;
}

bool TwSqliteQueryGenerator::generateBoolOpSql(TwSqliteQueryContext& context, const TwBoolOp& op, std::string& out) {
    const char* word = nullptr;
    if (dynamic_cast<const TwAndOp*>(&op)) {
        word = "AND";
    } else if (dynamic_cast<const TwOrOp*>(&op)) {
        word = "OR";
    } else {
        TW_LOG_ERROR(s_log, "could not generate test op sql. not implemented for the specified binary operator.");
        return false;
    }
    TwSqliteQueryContext left = context;
    TwSqliteQueryContext right = context;
    std::string leftText, rightText;
    if (!op.getLeft() || !generateOpSql(left, op.getLeft(), leftText) || leftText.empty())
        leftText = "1";
    if (!op.getRight() || !generateOpSql(right, op.getRight(), rightText) || rightText.empty())
        rightText = "1";
    out += " (" + leftText + " " + word + " " + rightText + ")";
    context.tables.insert(left.tables.begin(), left.tables.end());
    context.tables.insert(right.tables.begin(), right.tables.end());
    context.distinct = context.distinct || left.distinct || right.distinct;
    return true;
}

bool TwSqliteQueryGenerator::generateFieldsNotEqualSql(TwSqliteQueryContext& context, const TwFieldsNotEqualOp& op,
                                                       std::string& out) {
    const FieldTable left = findFieldTable(context, op.getLeftField());
    const FieldTable right = findFieldTable(context, op.getRightField());
    // With a true default a row missing both fields passes in memory, while their stored
    // defaults compare equal.
    if (left.found && right.found && left.itemType == right.itemType && !left.map && !right.map && !op.getDefault()) {
        context.tables.insert(left.table);
        context.tables.insert(right.table);
        out += " ('" + left.table + "'.'" + op.getLeftField() + "' <> '" + right.table + "'.'" + op.getRightField() +
               "')";
        m_exact = false;
        return true;
    }
    TW_LOG_ERROR(s_log, "Could not generate test op sql. a field is not shredded or are not the same type:"
                            << op.getLeftField() << "/" << op.getRightField());
    return false;
}

bool TwSqliteQueryGenerator::generateMapOpSql(TwSqliteQueryContext& context, const TwTestOp& op,
                                              const std::string& field, const TwTestOp* entryOp, std::string key,
                                              bool subObject, std::string& out) {
    const FieldTable where = findFieldTable(context, field);
    const TwRecordSchema* entrySchema =
        where.found && where.itemType == TwFieldSchema::RECORD ? m_data->getSchema(where.realType.getTypeName()) : nullptr;
    if (!where.found || where.map == subObject || where.itemType != TwFieldSchema::RECORD || !entrySchema ||
        !entrySchema->isShredded()) {
        TW_LOG_INFO(s_log, "could not generate Map/Member/or SubObject op sql : " << field);
        return false;
    }
    if (key.empty())
        if (const auto* inner = dynamic_cast<const TwMapOp*>(entryOp))
            key = inner->getMapFieldName();
    m_exact = false;
    return generateSubOpSql(context, op, entryOp, context.fieldContext + field, key, where.realType, subObject, out);
}

bool TwSqliteQueryGenerator::generateSubOpSql(TwSqliteQueryContext& context, const TwTestOp&, const TwTestOp* entryOp,
                                              const std::string& contextName, const std::string& key,
                                              const TwObjectType& entryType, bool subObject, std::string& out) {
    const std::string table = toUtf8(entryType.getTypeName());
    TwSqliteQueryContext inner;
    inner.type = entryType;
    inner.fieldContext = contextName + ".";
    std::string entryText;
    bool translated = generateOpSql(inner, entryOp, entryText);
    if (!translated) {
        TW_LOG_DEBUG1(s_log, "could not generate sql for inner test op for " << m_query.getName() << " for type "
                                                                             << typePathOf(entryType));
        entryText = "1";
    } else if (entryText.empty()) {
        entryText = " 1";
    }
    // The rows as the insert generator stores them: a map's entries under "<context><map>." and
    // their keys, a sub-record under its owner's context and its field's name.
    const std::string storedContext = subObject ? context.fieldContext : contextName + ".";
    std::string entryConditions = " AND ('" + table + "'.'field_context' = '" + doubled(storedContext) + "')";
    if (!key.empty())
        entryConditions += " AND ('" + table + "'.'field_name' = '" + doubled(key) + "')";

    inner.tables.erase(table);
    if (context.chain.size() == 1) {
        context.tables.insert(table);
        if (translated)
            context.tables.insert(inner.tables.begin(), inner.tables.end());
        context.distinct = context.distinct || inner.distinct || key.empty();  // one row per matching entry
        out += entryText + entryConditions;
        return true;
    }
    std::string pathCondition;
    const bool onBase = generatePathCondition(table, pathCondition);
    out += "('TwBase'.'id' IN (SELECT '" + table + "'.'id' FROM '" + table + "'";
    if (translated)
        for (const std::string& t : inner.tables)
            out += ", '" + t + "'";
    if (onBase)
        out += ", 'TwBase' WHERE '" + table + "'.'id' = 'TwBase'.'id' AND " + pathCondition;
    else
        out += " WHERE " + pathCondition;
    out += " AND " + entryText + entryConditions;
    if (translated)
        for (const std::string& t : inner.tables)
            out += " AND ('" + table + "'.'id' = '" + t + "'.'id')";
    out += "))";
    return true;
}

bool TwSqliteQueryGenerator::generateMembershipJoin(TwSqliteQueryContext& context, const TwSqliteParentOpStub& op) {
    m_memberText += " AND TwBase.p = TwRefVectorMembership.vp";
    m_memberText += " AND TwRefVectorMembership.field_context = 'vm.' ";
    m_memberText += " AND TwRefVectorMembership.rm = 0";
    m_memberText += " AND TwRefVectorMembership.vn = '" + doubled(escapeSqlString(toUtf8(op.getVectorName()))) + "'";
    m_memberText += " AND TwRefVectorMembership.'bucket_id' = " + std::to_string(static_cast<uint32_t>(op.getBucketId()));
    context.tables.insert("TwRefVectorMembership");
    context.tables.insert(kBase);
    context.distinct = true;
    return true;
}
