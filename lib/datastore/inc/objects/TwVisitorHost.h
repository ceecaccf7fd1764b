#pragma once
// Lets a visitor walk datastore objects of several kinds: each host hands itself to the
// visitor's operation for its kind. Operations a visitor does not override do nothing.
class TwCollection;
class TwFileGroup;

class TwDatastoreVisitor {
public:
    virtual ~TwDatastoreVisitor() = default;
    virtual void visitCollection(TwCollection& collection) { (void)collection; }
    virtual void visitFileGroup(TwFileGroup& group) { (void)group; }
};

class TwVisitorHost {
public:
    virtual ~TwVisitorHost() = default;
    virtual void accept(TwDatastoreVisitor& visitor) = 0;
};
