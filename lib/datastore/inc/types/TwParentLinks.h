#pragma once
// The parent links of the small collection records that hang under one owner in a named,
// single-entry ref vector (bulletins, client push configurations, quota pools). They change the
// child's memberships only; the child's save stores them. An empty parent id is the one
// failure: logged at error on the class's category, the child left unchanged, false returned.
#include <memory>

#include "TwDatastoreObject.h"
#include "TwMembershipSpec.h"
#include "TwString.h"

class TwLogCategory;

namespace tw_parent_links {

// Adds or updates the child's membership in the parent's vector (rank 0, single entry).
bool setParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& parentId);
// Marks the child's memberships in the parent's vector removed.
bool removeParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& parentId);
// removeParent with the old parent, then, only when that succeeded, setParent with the new one.
bool changeParent(TwLogCategory* log, const char16_t* vectorName, TwDatastoreObject& child, const TwDsId& newParentId,
                  const TwDsId& oldParentId);
// The children of the parent in the vector, single entry.
std::unique_ptr<TwChildSpec> childSpec(const char16_t* vectorName, const TwDsId& parentId);

}  // namespace tw_parent_links
