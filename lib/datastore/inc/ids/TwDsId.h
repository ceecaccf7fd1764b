#pragma once
// Ids of datastore objects.
//
// A TwDsId is a path of the form /tw/<bucket>/<unique part>: the domain dsid, a bucket number
// (decimal, neither 0 nor 4294967295) and an optional unique part of 1 to 128 characters
// "a"-"z", "0"-"9" or "_". An id without a unique part names the bucket itself. The domain
// comes from TwDsIdManager (configured by the element `dsid_manager`):
//     <dsid_manager domain="tw" protocol="" root_bucket="1"/>
#include <cstdint>

#include "TwConfigListener.h"
#include "TwPath.h"

class TwDsId : public TwPath {
public:
    TwDsId() : TwPath(u'/') {}
    TwDsId(const TwString& text) : TwPath(text, u'/') {}
    TwDsId(const char16_t* text) : TwPath(text, u'/') {}
    TwDsId(const TwPath& path) : TwPath(path.getText(), u'/') {}

    // Checks the id against the grammar. The outputs start as empty, -1 and empty; the bucket
    // is set as soon as it is accepted, the unique part only when every check passed. A
    // failure throws TwDsIdException "<id>: <reason>" when asked, else logs that text at error
    // when asked, and returns false.
    bool parse(TwString& domain, int32_t& bucket, TwString& unique, bool throwOnError, bool logOnError) const;
    // The bucket, or -1 when the parse failed before the bucket was accepted (failures logged).
    int32_t getBucketId() const;
    // The domain text ("tw"), empty when the domain does not match (failures logged).
    TwString getDomain() const;
    // The unique part, empty unless the whole id is valid (failures logged).
    TwString getUniquePart() const;
    // True when no unique part comes out, which includes every id that does not parse.
    bool isBucketDsId() const;
    // False for the empty id (never throwing); otherwise the parse, never logging.
    bool isValid(bool throwOnError = false) const;

    // Adds a component after "/", or with a joiner glues it to the last component after that
    // character ("/tw/12/acl" joined by '_' with "bob" gives "/tw/12/acl_bob"). Numbers are
    // written in decimal.
    TwDsId& append(uint32_t number, char16_t joiner = 0);
    TwDsId& append(uint64_t number, char16_t joiner = 0);
    TwDsId& append(const TwPath& path, char16_t joiner = 0);

    bool operator==(const TwDsId& other) const { return getText() == other.getText(); }
    bool operator!=(const TwDsId& other) const { return !(*this == other); }
};

// The process-wide keeper of the domain and the root bucket.
class TwDsIdManager : public TwConfigListener {
public:
    static TwDsIdManager& instance();

    // Reads the attributes of the child `dsid_manager`; an absent element changes nothing.
    void configure(TwConfigElement* root) override;

    // "/" without a protocol, else the protocol joined with ":/".
    TwPath getRootDsId() const;
    // The root joined with the domain: "/tw" by default.
    TwDsId getDomainDsId() const;
    int32_t getRootBucket() const { return m_rootBucket; }
    // The domain dsid joined with the bucket in decimal ("/tw/1234").
    TwDsId getWorkingDsId(uint32_t bucket) const;
    // The working dsid of the root bucket.
    TwDsId getRootWorkingDsId() const;
    // The well-known id of the stored server redirect: the root working dsid followed by
    // "redirect_info".
    void getRedirectInfoId(TwDsId& out) const;

    TwDsIdManager(const TwDsIdManager&) = delete;
    TwDsIdManager& operator=(const TwDsIdManager&) = delete;

private:
    TwDsIdManager();
    ~TwDsIdManager() override;

    TwPath m_domain;
    TwPath m_protocol;
    int32_t m_rootBucket = 1;
};
