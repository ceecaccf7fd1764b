#include "TwFsXattr.h"

#include <sstream>

#include "TwAuditDump.h"
#include "TwByteSpan.h"
#include "TwContigBuf.h"
#include "TwLog.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "fs.stat.xattr");

namespace {
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
}

uint32_t TwFsXattr::checksum(const uint8_t* data, size_t length) {
    uint32_t s1 = 65535;
    uint32_t s2 = 65535;
    size_t done = 0;
    while (done < length) {
        const size_t block = std::min<size_t>(360, length - done);
        for (size_t i = 0; i < block; ++i) {
            s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[done + i])));
            s2 += s1;
        }
        done += block;
        s1 = (s1 >> 16) + (s1 & 65535);
        s2 = (s2 >> 16) + (s2 & 65535);
    }
    const uint32_t high = (s2 & 0xFFFF0000u) + (s2 << 16);
    const uint32_t low = (s1 & 65535) + (s1 >> 16);
    return high | low;
}

int TwFsXattr::readFromFile(const TwString&) { return 0; }

uint64_t TwFsXattr::computeTotalHash() {
    if (m_hashValid)
        return m_totalHash;
    uint64_t total = 0;
    for (const auto& entry : m_attributes) {
        if (entry.second.empty())
            continue;
        std::vector<uint8_t> name;
        for (char16_t c : entry.first) {
            name.push_back(static_cast<uint8_t>(c & 0xFF));
            name.push_back(static_cast<uint8_t>(c >> 8));
        }
        const uint32_t keyHash = checksum(name.data(), name.size());
        const uint32_t dataHash = checksum(entry.second.data(), entry.second.size());
        const uint64_t increment = static_cast<uint64_t>(keyHash) * dataHash;
        total += increment;
        TW_LOG_DEBUG1(s_log, "xattr \"" << entry.first << "\" has key hash " << std::hex << keyHash
                                        << " and data hash " << dataHash << "; increment hash is " << increment
                                        << " and total hash " << total);
    }
    m_totalHash = total;
    m_hashValid = true;
    return total;
}

void TwFsXattr::exchange(TwRecordExchange& ex) {
    computeTotalHash();
    TwRecord& record = ex.getRecord();
    if (!ex.isLoading()) {
        std::map<TwString, std::shared_ptr<TwContigBuf>> values;
        for (const auto& entry : m_attributes) {
            auto buf = std::make_shared<TwContigBuf>();
            if (!entry.second.empty())
                buf->assign(entry.second.data(), static_cast<uint32_t>(entry.second.size()));
            values[entry.first] = buf;
        }
        if (!values.empty() || record.findField("xattr").isValid())
            record.set("xattr", values, kKeep);
        record.set("xattc", m_totalHash, uint64_t(0), kKeep);
        return;
    }
    std::map<TwString, std::shared_ptr<TwContigBuf>> values;
    record.get("xattr", values);
    m_attributes.clear();
    for (const auto& entry : values) {
        Bytes& bytes = m_attributes[entry.first];
        if (entry.second && entry.second->length())
            bytes.assign(entry.second->data(), entry.second->data() + entry.second->length());
    }
    uint64_t stored = 0;
    record.get("xattc", stored, uint64_t(0));
    bool anyBytes = false;
    for (const auto& entry : m_attributes)
        anyBytes = anyBytes || !entry.second.empty();
    if (stored == 0 && anyBytes) {
        m_hashValid = false;
    } else {
        m_totalHash = stored;
        m_hashValid = true;
    }
}

void TwFsXattr::set(const TwString& name, const Bytes& value) {
    if (value.empty()) {
        TW_LOG_ERROR(s_log, "trying to set empty xattr at \"" << name << "\"");
        return;
    }
    m_attributes[name] = value;
    m_hashValid = false;
}

size_t TwFsXattr::erase(const TwString& name) {
    const size_t removed = m_attributes.erase(name);
    if (removed)
        m_hashValid = false;
    return removed;
}

std::vector<TwString> TwFsXattr::getNames() const {
    std::vector<TwString> names;
    for (const auto& entry : m_attributes)
        names.push_back(entry.first);
    return names;
}

const TwFsXattr::Bytes* TwFsXattr::get(const TwString& name) const {
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? nullptr : &it->second;
}

bool TwFsXattr::auditDump(TwAuditDump& dump) {
    for (const auto& entry : m_attributes) {
        const std::string name = "xattr:" + toUtf8(entry.first);
        if (entry.second.empty()) {
            dump.attribute(name, "");
            continue;
        }
        std::ostringstream text;
        text << TwByteSpan(entry.second.data(), static_cast<uint32_t>(entry.second.size()));
        dump.attribute(name, text.str());
    }
    const uint64_t total = computeTotalHash();
    if (total == 0)
        return false;
    std::ostringstream hex;
    hex << std::hex << total;
    dump.attribute("xattr_checksum", hex.str());
    return true;
}

void TwFsXattr::takeOver(TwFsXattr& other) {
    m_attributes = std::move(other.m_attributes);
    m_totalHash = other.m_totalHash;
    m_hashValid = other.m_hashValid;
    other.m_attributes.clear();
    other.m_totalHash = 0;
    other.m_hashValid = true;
}
