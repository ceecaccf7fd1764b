#pragma once
// A quota pool: a collection that hangs under its owners in their "groupuser" vectors (single
// entry). Stored fields after the collection's, each an int64 with default 0 (a missing field
// reads 0), flag 128: "ts", "ps", "cs".
#include <cstdint>
#include <memory>

#include "TwCollection.h"
#include "TwDsId.h"
#include "TwMembershipSpec.h"

class TwQuotaPool : public TwCollection {
public:
    TwQuotaPool();
    // "ts" given, "ps" and "cs" 0.
    explicit TwQuotaPool(int64_t ts);
    ~TwQuotaPool() override;

    void exchange(TwRecordExchange& ex) override;

    int64_t getTs() const { return m_ts; }
    void setTs(int64_t value) { m_ts = value; }
    int64_t getPs() const { return m_ps; }
    void setPs(int64_t value) { m_ps = value; }
    int64_t getCs() const { return m_cs; }
    void setCs(int64_t value) { m_cs = value; }

    // Attaches the child to the parent's "groupuser" vector; an empty parent id fails (logged).
    static bool setParent(TwDatastoreObject& child, const TwDsId& parentId);
    static bool setParent(TwDatastoreObject& child, const TwDatastoreObject& parent);
    // Marks every "groupuser" membership of the child removed, whatever its owner.
    static void removeFromAllParents(TwDatastoreObject& child);
    // The parent's children in the vector, owned by the caller.
    static std::unique_ptr<TwChildSpec> childSpec(const TwDsId& parentId);

private:
    int64_t m_ts = 0;
    int64_t m_ps = 0;
    int64_t m_cs = 0;
};
