#pragma once
// A client configuration that the service pushes to a bucket. A collection that hangs under its owner in the owner's
// "client_push_config" vector (single entry); it stores the collection's fields only.
#include <memory>

#include "TwCollection.h"
#include "TwDsId.h"
#include "TwMembershipSpec.h"

class TwPublicClientPushConfig : public TwCollection {
public:
    TwPublicClientPushConfig();
    ~TwPublicClientPushConfig() override;

    // Parent links in the "client_push_config" vector (see TwParentLinks.h); an empty parent id fails.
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
