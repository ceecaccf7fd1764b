#pragma once
// A volume for tests: keeps a copy of each record saved into it and counts saves per path.
// A status or an exception can be set for the saves to answer with.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwRecord.h"
#include "TwVolume.h"

namespace twtest {

class TestVolume : public TwVolume {
public:
    TestVolume() { m_bOpen = true; }
    bool isLocal() override { return true; }
    bool isPersistent() override { return false; }
    uint64_t getVolumeId() override { return 77; }

    int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_throw)
            throw TwVolumeException(u"disk on fire");
        if (m_status != 0)
            return m_status;
        bool found = false;
        const std::string path = toUtf8(TwDatastoreObject::pathOf(record, &found).getText());
        m_records[path] = record;
        ++m_saves[path];
        ++m_total;
        m_lastUser = token.getUserId();
        m_lastFlags = flags;
        if (m_onSave)
            m_onSave(record);
        return 0;
    }

    void failWith(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        m_status = status;
    }
    void throwOnSave(bool on) {
        std::lock_guard<std::mutex> g(m_lock);
        m_throw = on;
    }
    // Runs inside each save, after the record was kept (it may change the record).
    void onSave(std::function<void(TwRecord&)> f) {
        std::lock_guard<std::mutex> g(m_lock);
        m_onSave = std::move(f);
    }
    int saves(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_saves.find(path);
        return it == m_saves.end() ? 0 : it->second;
    }
    int totalSaves() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_total;
    }
    std::map<std::string, int> savesByPath() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_saves;
    }
    void resetCounts() {
        std::lock_guard<std::mutex> g(m_lock);
        m_saves.clear();
        m_total = 0;
    }
    // The last record saved for the path; null when none was.
    std::unique_ptr<TwRecord> record(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_records.find(path);
        return it == m_records.end() ? nullptr : std::make_unique<TwRecord>(it->second);
    }
    uint32_t lastUser() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastUser;
    }
    uint32_t lastFlags() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastFlags;
    }

private:
    std::mutex m_lock;
    std::map<std::string, TwRecord> m_records;
    std::map<std::string, int> m_saves;
    int m_total = 0;
    int m_status = 0;
    bool m_throw = false;
    uint32_t m_lastUser = 0;
    uint32_t m_lastFlags = 0;
    std::function<void(TwRecord&)> m_onSave;
};

}  // namespace twtest
