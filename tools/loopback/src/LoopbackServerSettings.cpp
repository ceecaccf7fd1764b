#include "LoopbackServerSettings.h"

#include <algorithm>
#include <set>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwConfigListener.h"
#include "TwException.h"

namespace {

// Hands the parsed root to the settings; registered with no manager but the private one.
class SettingsReader : public TwConfigListener {
public:
    explicit SettingsReader(LoopbackServerSettings& settings) : TwConfigListener(u"LoopbackServerSettings", false), m_settings(settings) {}
    void configure(TwConfigElement* root) override;
    std::string error;

private:
    LoopbackServerSettings& m_settings;
};

// A decimal number that fills the whole text and lies in [low, high].
bool parseNumber(const TwString& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 19)
        return false;
    int64_t result = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        result = result * 10 + (c - u'0');
    }
    if (result < low || result > high)
        return false;
    value = result;
    return true;
}

bool numberAttribute(TwConfigElement& element, const char16_t* name, bool required, int64_t low, int64_t high,
                     int64_t& value, std::string& error) {
    TwString text;
    element.getAttribute(text, name, false, u"");
    if (text.empty() && !required)
        return true;
    if (!parseNumber(text, low, high, value)) {
        error = "bad " + toUtf8(element.getTagName()) + " " + toUtf8(name) + " \"" + toUtf8(text) + "\"";
        return false;
    }
    return true;
}

// The names between commas, without empty ones.
std::vector<TwString> splitNames(const TwString& text) {
    std::vector<TwString> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(u',', start);
        if (comma == TwString::npos)
            comma = text.size();
        if (comma > start)
            out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool readUser(TwConfigElement& element, LoopbackUser& user, std::string& error) {
    int64_t id = 0;
    if (!numberAttribute(element, u"id", true, 2, 0x7FFFFFFF, id, error))
        return false;
    user.id = static_cast<uint32_t>(id);
    element.getAttribute(user.name, u"name", false, u"");
    element.getAttribute(user.password, u"password", false, u"");
    element.getAttribute(user.displayName, u"display", false, u"");
    if (user.displayName.empty())
        user.displayName = user.name;
    user.quota = LoopbackServerSettings::kDefaultQuota;
    return numberAttribute(element, u"quota", false, 0, INT64_MAX, user.quota, error);
}

bool readShare(TwConfigElement& element, LoopbackShare& share, std::string& error) {
    int64_t owner = 0, with = 0;
    if (!numberAttribute(element, u"owner", true, 2, 0x7FFFFFFF, owner, error) ||
        !numberAttribute(element, u"with", true, 2, 0x7FFFFFFF, with, error))
        return false;
    share.owner = static_cast<uint32_t>(owner);
    share.with = static_cast<uint32_t>(with);
    element.getAttribute(share.path, u"path", false, u"");
    TwString access;
    element.getAttribute(access, u"access", false, u"read");
    if (access != u"read" && access != u"write") {
        error = "bad share access \"" + toUtf8(access) + "\" (read or write)";
        return false;
    }
    share.write = access == u"write";
    TwString vectors;
    element.getAttribute(vectors, u"vectors", false, LoopbackServerSettings::kDefaultVectors);
    share.vectors = splitNames(vectors);
    return true;
}

void SettingsReader::configure(TwConfigElement* root) {
    if (root->getTagName() != u"loopback") {
        error = "the root element is not <loopback>";
        return;
    }
    TwConfigElementList users, shares;
    root->getChildren(users, u"user", false);
    root->getChildren(shares, u"share", false);
    for (const TwConfigElementPtr& element : users) {
        LoopbackUser user;
        if (!readUser(*element, user, error))
            return;
        m_settings.users.push_back(std::move(user));
    }
    for (const TwConfigElementPtr& element : shares) {
        LoopbackShare share;
        if (!readShare(*element, share, error))
            return;
        m_settings.shares.push_back(std::move(share));
    }
}

}  // namespace

bool LoopbackServerSettings::read(const std::string& fileName, std::string& error) {
    users.clear();
    shares.clear();
    SettingsReader reader(*this);
    try {
        TwConfigManager manager;
        if (!manager.load(fromUtf8(fileName), &reader)) {
            error = "cannot read " + fileName;
            return false;
        }
    } catch (const TwException& e) {
        error = fileName + ": " + toUtf8(e.getMessage());
        return false;
    }
    if (!reader.error.empty()) {
        error = fileName + ": " + reader.error;
        return false;
    }
    if (!validate(error)) {
        error = fileName + ": " + error;
        return false;
    }
    return true;
}

bool LoopbackServerSettings::validate(std::string& error) const {
    if (users.empty()) {
        error = "no user";
        return false;
    }
    std::set<uint32_t> ids;
    std::set<TwString> names;
    for (const LoopbackUser& user : users) {
        const std::string which = "user " + std::to_string(user.id);
        if (user.name.empty() || user.password.empty()) {
            error = which + " needs a name and a password";
            return false;
        }
        if (!ids.insert(user.id).second || !names.insert(user.name).second) {
            error = which + " \"" + toUtf8(user.name) + "\" is listed twice";
            return false;
        }
    }
    for (const LoopbackShare& share : shares) {
        if (!ids.count(share.owner) || !ids.count(share.with)) {
            error = "share " + toUtf8(share.path) + " names an unknown user";
            return false;
        }
        if (share.owner == share.with) {
            error = "share " + toUtf8(share.path) + " is shared with its owner";
            return false;
        }
        const TwString prefix = u"/tw/" + fromUtf8(std::to_string(share.owner)) + u"/";
        if (share.path.size() <= prefix.size() || share.path.compare(0, prefix.size(), prefix) != 0) {
            error = "share path \"" + toUtf8(share.path) + "\" is not a collection in the bucket of user " +
                    std::to_string(share.owner) + " (/tw/" + std::to_string(share.owner) + "/...)";
            return false;
        }
        if (share.vectors.empty()) {
            error = "share " + toUtf8(share.path) + " covers no vector";
            return false;
        }
    }
    return true;
}

void LoopbackServerSettings::erasePasswords() {
    for (LoopbackUser& user : users) {
        std::fill(user.password.begin(), user.password.end(), u'\0');
        user.password.clear();
    }
}
