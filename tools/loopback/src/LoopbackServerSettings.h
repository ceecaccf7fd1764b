#pragma once
// The users and shares of the loopback server, read from the XML file the caller writes (see
// tools/loopback/README.md for its format).
#include <cstdint>
#include <string>
#include <vector>

#include "TwString.h"

struct LoopbackUser {
    uint32_t id = 0;
    TwString name;
    // The clear password of the file: used once to make the stored salted hash, then erased.
    TwString password;
    TwString displayName;
    int64_t quota = 0;
};

struct LoopbackShare {
    uint32_t owner = 0;
    // The collection's dsid path in the owner's bucket.
    TwString path;
    uint32_t with = 0;
    bool write = false;
    // The ref vectors of the collection whose members (and their members) the share covers.
    std::vector<TwString> vectors;
};

struct LoopbackServerSettings {
    std::vector<LoopbackUser> users;
    std::vector<LoopbackShare> shares;

    // The default quota of a user: 1 TiB of file storage.
    static constexpr int64_t kDefaultQuota = int64_t(1) << 40;
    // The vectors a share covers when the element names none: the folder's members and the
    // share list.
    static constexpr const char16_t* kDefaultVectors = u"filefolder,share_list";

    // Reads the file; false with the reason in error for a file that does not parse or breaks
    // the rules of its format.
    bool read(const std::string& fileName, std::string& error);
    // Checks what the parse produced; the same rules as read, for settings built in memory.
    bool validate(std::string& error) const;
    // Overwrites and drops the clear passwords.
    void erasePasswords();
};
