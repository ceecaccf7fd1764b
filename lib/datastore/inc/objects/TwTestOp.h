#pragma once
// The root of the record test operators: a condition over the fields of one serialized record.
// Each test specification of a query carries one operator tree; the query tests every candidate
// record with it in memory, also after a database has pre-selected rows by SQL. Operators are
// stored objects, so a query travels inside a record and is rebuilt through the object factory.
#include <memory>

#include "TwObject.h"

class TwRecord;

class TwTestOp : public TwObject {
public:
    ~TwTestOp() override = default;

    // Whether the record satisfies the operator. Nested operators may keep state between tests
    // (a value handed down from the enclosing record), so a test is not const.
    virtual bool test(const TwRecord& record) = 0;
    // A new operator of the same class with the same stored fields; the caller owns it.
    virtual std::unique_ptr<TwTestOp> clone() const = 0;
    // Whether a database may translate the operator into SQL; false leaves the whole condition
    // to the in-memory test.
    virtual bool isEvaluable() const { return true; }
};
