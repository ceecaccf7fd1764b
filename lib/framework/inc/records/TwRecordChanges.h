#pragma once
// The names of the fields that an update of a record changed, kept sorted (code unit by code
// unit) and without duplicates. The local volume passes one along with each updated object to
// the listeners of open queries.
#include <vector>

#include "TwObject.h"

class TwRecordChanges : public TwObject {
public:
    TwRecordChanges() = default;

    // Inserts the name at its sorted place unless it is there already.
    void add(const TwString& fieldName);
    bool contains(const TwString& fieldName) const;
    const std::vector<TwString>& getFieldNames() const { return m_fieldNames; }

    // "fieldnames", a required list of texts.
    void exchange(TwRecordExchange& ex) override;

private:
    std::vector<TwString> m_fieldNames;
};
