#pragma once
// A public bulletin of a bucket. A collection that hangs under its owner in the owner's
// "bulletin" vector (single entry); it stores the collection's fields only.
#include <memory>

#include "TwCollection.h"
#include "TwDsId.h"
#include "TwMembershipSpec.h"

class TwPublicBulletin : public TwCollection {
public:
    TwPublicBulletin();
    ~TwPublicBulletin() override;

    // Parent links in the "bulletin" vector (see TwParentLinks.h); an empty parent id fails.
    static bool setParent(TwDatastoreObject& child, const TwDsId& parentId);
    static bool setParent(TwDatastoreObject& child, const TwDatastoreObject& parent);
    static bool removeParent(TwDatastoreObject& child, const TwDsId& parentId);
    static bool removeParent(TwDatastoreObject& child, const TwDatastoreObject& parent);
    // Detaches from the old parent, then attaches to the new one; false (and unchanged) when
    // either id is empty.
    static bool changeParent(TwDatastoreObject& child, const TwDsId& newParentId, const TwDsId& oldParentId);
    // The parent's children in the vector, owned by the caller.
    static std::unique_ptr<TwChildSpec> childSpec(const TwDsId& parentId);
};
