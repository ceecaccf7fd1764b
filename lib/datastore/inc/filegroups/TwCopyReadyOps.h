#pragma once
// Query test operators that pick the file groups at either end of a content copy that are ready
// for the next step. Only the group's global (server) versions count, walked in key order:
//     TwCopyDestReady    a global version copied from another object ("source_dsid" not empty)
//                        that has no local copy yet;
//     TwCopySourceReady  a global version with a local copy and at least one copy destination
//                        that still waits (false in "copy_destinations").
// A record that does not hold a file group matches neither. No stored fields; not translatable
// into SQL.
#include <memory>

#include "TwTestOp.h"

class TwCopyDestReady : public TwTestOp {
public:
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwCopyDestReady>(); }
    bool isEvaluable() const override { return false; }
};

class TwCopySourceReady : public TwTestOp {
public:
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwCopySourceReady>(); }
    bool isEvaluable() const override { return false; }
};
