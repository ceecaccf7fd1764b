// Every record type of this family, one row each: what a fresh save writes, which fields a load
// demands and how it fails without them or with another value type, and that fields this build
// does not know survive a load and a save.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

using Names = std::vector<std::string>;

struct TypeRow {
    const char16_t* type;
    // What a save of a new object writes: its required and non-default fields.
    Names fresh;
    // The fields a load demands.
    Names required;
};

const Names kBase = {"p", "dn", "ch", "d"};

Names plus(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<TypeRow> rows() {
    const Names report = {"cfr_ts", "cfr_ws", "cfr_user"};
    const Names request = {"status_code", "status_txt", "col_paths"};
    const Names contact = {"resolve_queued", "autoresolve", "user_id", "tw_display", "first_name", "last_name",
                           "email_addr"};
    return {
        {u"TwMediaType", {"type", "subtype"}, {"type", "subtype"}},
        {u"TwFileHash", {"hash_data"}, {"hash_data"}},
        {u"TwSHA1FileHash", {"hash_data"}, {"hash_data"}},
        {u"TwMerkleTreeFileHash", {"hash_data"}, {"hash_data"}},
        {u"TwMediaInfo", {}, {}},
        {u"TwVideoInfo", {"vpe_status", "video_key"}, {"vpe_status"}},
        {u"TwFileInfo", {"total_size", "present_on_server", "local_copy_released"}, {"total_size", "present_on_server"}},
        {u"TwFileMsg", {"group_path", "group_key", "offset", "bytes_requested", "resumption"},
         {"group_path", "group_key", "offset", "bytes_requested"}},
        {u"TwFileChanStatus", {"status", "descrip"}, {"status", "descrip"}},
        {u"TwAddChange", {"c_tc", "c_u", "c_t"}, {"c_tc", "c_u"}},
        {u"TwEditChange", {"c_tc", "c_u", "c_t"}, {"c_tc", "c_u"}},
        {u"TwDeleteChange", {"c_tc", "c_u", "c_t"}, {"c_tc", "c_u"}},
        {u"TwMoveChange", {"c_tc", "c_u", "c_t"}, {"c_tc", "c_u"}},
        {u"TwRenameChange", {"c_tc", "c_u", "c_t", "rename_old", "rename_new"}, {"c_tc", "c_u", "rename_old", "rename_new"}},
        {u"TwChangeHistory", {}, {}},
        {u"TwLocalChangeInfo", {}, {}},
        {u"TwFileLocalChangeInfo", {}, {}},
        {u"TwResourceRecord", {"quota", "rusage", "external_usage"}, {"quota"}},
        {u"TwResourceMetrics", plus(kBase, {"sp", "f", "resource_map"}), plus(kBase, {"resource_map"})},
        {u"TwClientFailureReportObject", plus(kBase, report), plus(kBase, report)},
        {u"TwClientFailureSummaryReportObject", plus(kBase, plus(report, {"summary_since", "summaries"})),
         plus(kBase, plus(report, {"summary_since", "summaries"}))},
        {u"TwClientFileTransferFailureReportObject",
         plus(kBase, plus(report, {"group_id", "version_key", "descr", "time_span", "weight_threshold", "filure_since",
                                   "failures"})),
         plus(kBase, plus(report, {"group_id", "version_key", "descr", "time_span", "weight_threshold", "filure_since",
                                   "failures"}))},
        {u"TwClientFailureSummaryReportObject::SummaryInfo", {"descr", "count"}, {"descr", "count"}},
        {u"TwClientFileTransferFailureReportObject::FailureInfo", {"status", "count"}, {"status", "count"}},
        {u"TwClientSyncDownloadFailure", plus(kBase, plus(report, {"f", "obj_dsid", "vol_reason", "batch_failure"})),
         plus(kBase, plus(report, {"obj_dsid", "vol_reason", "batch_failure"}))},
        {u"TwAggregationEventField", {"f-key", "f-val"}, {"f-key", "f-val"}},
        {u"TwAggregationEvent", {"event-elems"}, {"event-elems"}},
        {u"TwDatastoreEventLog", plus(kBase, {"events"}), plus(kBase, {"events"})},
        {u"TwFileGroup", kBase, kBase},
        {u"TwPermissionsSet", {"map", "col_perms"}, {"map", "col_perms"}},
        {u"TwAcl::AclElem", {"coll_path", "ref_vec_name", "mask", "mask_history", "update_chid"},
         {"coll_path", "ref_vec_name", "mask", "mask_history", "update_chid"}},
        {u"TwAcl", plus(kBase, {"f"}), kBase},
        {u"TwCollection", plus(kBase, {"sp", "reshare"}), plus(kBase, {"reshare"})},
        {u"TwContactGroup", plus(kBase, {"sp", "reshare"}), plus(kBase, {"reshare"})},
        {u"TwShareRequestBase", plus(kBase, request), plus(kBase, request)},
        {u"TwShareListAddRequest", plus(kBase, plus(request, {"recip_name", "permset_key", "send_email", "email_msg"})),
         plus(kBase, plus(request, {"recip_name", "permset_key", "send_email", "email_msg"}))},
        {u"TwShareListRmvRequest", plus(kBase, plus(request, {"recip_name", "permset_key"})),
         plus(kBase, plus(request, {"recip_name", "permset_key"}))},
        {u"TwPermSetUpdateRequest", plus(kBase, request), plus(kBase, request)},
        {u"TwShareUpdateNotificationRequest", plus(kBase, plus(request, {"cc_sender", "email_body", "permset_key"})),
         plus(kBase, plus(request, {"cc_sender", "email_body", "permset_key"}))},
        {u"TwShareListElem", plus(kBase, {"sharer_id", "recip_id", "sharer_email", "recip_email"}),
         plus(kBase, {"sharer_id", "recip_id", "sharer_email", "recip_email"})},
        {u"TwReceivedShareInfo", plus(kBase, {"recv_time", "unread", "notified", "hidden", "syncStatus"}),
         plus(kBase, {"recv_time", "unread", "notified", "hidden"})},
        {u"TwUnresolvedShare", plus(kBase, {"recip", "owner", "sender", "col_path", "permset_key"}),
         plus(kBase, {"recip", "owner", "sender", "col_path", "permset_key"})},
        {u"TwContact", plus(kBase, contact), plus(kBase, contact)},
        {u"TwEmail", {}, {}},
        {u"TwPhone", {}, {}},
        {u"TwUnresolvedContact", plus(kBase, {"email", "contact"}), plus(kBase, {"email", "contact"})},
        {u"TwDatastoreCounter", plus(kBase, {"f", "val"}), plus(kBase, {"val"})},
        {u"TwWipeRequest", plus(kBase, {"requester_id", "status", "num_files_removed", "num_failures"}),
         plus(kBase, {"requester_id", "status", "num_files_removed", "num_failures"})},
        {u"TwLogRequest", plus(kBase, {"workspaceId"}), plus(kBase, {"workspaceId"})},
        {u"TwWebLinkInfo", {}, {}},
        {u"TwDevKeyInfo", {"dki_akid", "dki_pak", "dki_en", "dki_tc"}, {"dki_akid", "dki_pak", "dki_en", "dki_tc"}},
        {u"TwDeveloper", plus(kBase, {"dev_u"}), plus(kBase, {"dev_u"})},
        {u"TwBranding", plus(kBase, {"sp", "bn"}), kBase},
        {u"TwBucketAccess", plus(kBase, {"f", "we"}), plus(kBase, {"we"})},
        {u"TwChidRecord", plus(kBase, {"f", "chid_rec"}), plus(kBase, {"chid_rec"})},
        {u"TwSearchResult", {"more", "docs", "err", "id"}, {"more", "docs", "err", "id"}},
        {u"TwSearchResult::Document", {"score", "dsid", "file", "size", "mtime", "parent", "otype", "snip", "props"},
         {"score", "dsid", "file", "size", "mtime", "parent", "otype", "snip", "props"}},
        {u"TwSearchField", {"idxtyp", "name", "type"}, {"name", "type"}},
        {u"TwSearchIndexInfo", {"type", "rt", "impFilt"}, {"type", "rt", "impFilt"}},
        {u"TwSearchSubstringQuery", {"words", "score"}, {"words", "score"}},
        {u"TwSearchFileNameQuery", {"words", "score"}, {"words", "score"}},
        {u"TwSearchTextFieldQuery", {"fields", "words", "lang", "score"}, {"fields", "words", "lang", "score"}},
        {u"TwSearchFileExtensionQuery", {"words", "score"}, {"words", "score"}},
    };
}

std::set<std::string> namesOf(const TwRecord& r) {
    const auto list = twtest::names(r);
    return std::set<std::string>(list.begin(), list.end());
}

// Loads the record the way the type's owners do: a datastore object adopts a copy.
void loadInto(TwObject& object, const TwRecord& record) {
    if (auto* dso = dynamic_cast<TwDatastoreObject*>(&object))
        dso->adoptRecord(std::make_unique<TwRecord>(record));
    else
        object.load(record);
}

TwRecord saved(TwObject& object) {
    TwRecord r;
    object.save(r);
    return r;
}

TEST(TwRecordTypes, FreshSaveWritesOnlyRequiredAndNonDefaultFields) {
    for (const TypeRow& row : rows()) {
        std::unique_ptr<TwObject> object = typestest::create(row.type);
        ASSERT_NE(object, nullptr) << toUtf8(row.type);
        EXPECT_EQ(object->getObjectType().getTypeName(), row.type);
        const TwRecord r = saved(*object);
        EXPECT_EQ(namesOf(r), std::set<std::string>(row.fresh.begin(), row.fresh.end())) << toUtf8(row.type);
    }
}

TEST(TwRecordTypes, MissingOrMistypedRequiredFieldsFailTheLoad) {
    for (const TypeRow& row : rows()) {
        std::unique_ptr<TwObject> object = typestest::create(row.type);
        const TwRecord fresh = saved(*object);
        std::unique_ptr<TwObject> reader = typestest::create(row.type);
        EXPECT_NO_THROW(loadInto(*reader, fresh)) << toUtf8(row.type);
        for (const std::string& key : row.required) {
            const TwRecord missing = typestest::without(fresh, key.c_str());
            std::unique_ptr<TwObject> target = typestest::create(row.type);
            EXPECT_EQ(twtest::thrownMessage([&] { loadInto(*target, missing); }),
                      "exchange of " + key + " failed with status 2")
                << toUtf8(row.type);

            // A text where the type keeps something else, and a number where it keeps text.
            TwRecord mistyped(fresh);
            const TwRecordField field = fresh.findField(key);
            if (field.valueType() == TwValue::TYPE_STRING)
                mistyped.set(key.c_str(), int64_t(1), TwRecordField::KEEP_FLAGS);
            else
                mistyped.set(key.c_str(), TwString(u"x"), TwRecordField::KEEP_FLAGS);
            std::unique_ptr<TwObject> other = typestest::create(row.type);
            EXPECT_EQ(twtest::thrownMessage([&] { loadInto(*other, mistyped); }),
                      "exchange of " + key + " failed with status 1")
                << toUtf8(row.type);
        }
    }
}

TEST(TwRecordTypes, UnknownFieldsSurviveLoadAndSave) {
    for (const TypeRow& row : rows()) {
        std::unique_ptr<TwObject> object = typestest::create(row.type);
        TwRecord r = saved(*object);
        r.set("zz_later_field", int64_t(7), TwRecordField::KEEP_FLAGS);
        std::unique_ptr<TwObject> reader = typestest::create(row.type);
        TwRecord out(TwRecord::noStorage);
        if (auto* dso = dynamic_cast<TwDatastoreObject*>(reader.get())) {
            dso->adoptRecord(std::make_unique<TwRecord>(r));
            out = *dso->getRecord(true);
        } else {
            reader->load(r);
            reader->save(r);
            out = r;
        }
        int64_t value = 0;
        EXPECT_EQ(out.get("zz_later_field", value), 0) << toUtf8(row.type);
        EXPECT_EQ(value, 7);
    }
}

}  // namespace
