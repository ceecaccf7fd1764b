#include "TwTransferInfo.h"

#include <sstream>

#include "TwAuthToken.h"
#include "TwDatastoreClock.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwTaskGroup.h"
#include "TwTransferRates.h"

TW_LOG_CATEGORY(s_log, "datastore.transfer_info");

namespace {

const size_t kLoadedSamples = 10;

}  // namespace

TwLogCategory* TwTransferInfo::logCategory() { return s_log; }

// --- TwTransferBracket ---------------------------------------------------------------------

void TwTransferBracket::removeBytes(int64_t count) {
    if (count > m_pendingBytes) {
        TW_LOG_ERROR(s_log, "byte transferring dropped below zero");
        m_pendingBytes = 0;
        return;
    }
    m_pendingBytes -= count;
}

void TwTransferBracket::addSample(int64_t count, int64_t elapsedMillis) {
    removeBytes(count);
    if (elapsedMillis <= 0) {
        TW_LOG_DEBUG2(s_log, "byte transferred elapsed time is zero or negative");
        return;
    }
    const int64_t rate = static_cast<int64_t>(static_cast<uint64_t>(count) * 1000u / static_cast<uint64_t>(elapsedMillis));
    const int64_t n = static_cast<int64_t>(m_samples.size());
    if (m_samples.size() < kWindowSize) {
        m_averageRate = (n * m_averageRate + rate) / (n + 1);
        m_samples.push_back(rate);
        return;
    }
    m_averageRate += (rate - m_samples.front()) / static_cast<int64_t>(kWindowSize);
    m_samples.push_back(rate);
    m_samples.pop_front();
}

void TwTransferBracket::applyStoredRate(int64_t rate) {
    m_savedRate = rate;
    if (rate == kBuiltInRate || !m_samples.empty())
        return;
    m_samples.assign(kLoadedSamples, rate);
    m_averageRate = rate;
}

// --- TwTransferInfo ------------------------------------------------------------------------

TwTransferInfo::TwTransferInfo(const TwString& name, const int64_t* bounds, size_t count, TwVolume* fixedVolume)
    : m_name(name),
      m_taskManager(std::make_unique<TwThreadTaskManager>(name)),
      m_bounds(bounds, bounds + count) {
    m_taskManager->setNumThreads(1);
    m_taskManager->start();
    m_taskGroup = std::make_unique<TwTaskGroup>(true, true, m_taskManager.get());
    m_taskGroup->setName(name);
    m_taskGroup->start();
    m_session = fixedVolume ? std::make_unique<TwDatastoreSession>(fixedVolume, TwThreadTaskManager::instance())
                            : std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
    m_session->open(TwAuthToken());
    for (size_t i = 0; i <= count; ++i)
        m_brackets.push_back(std::make_unique<TwTransferBracket>());
}

TwTransferInfo::~TwTransferInfo() {
    // A queued save still runs: stopping the manager first runs every task due by then.
    m_taskManager->stop();
    m_brackets.clear();
    m_bounds.clear();
    m_session.reset();
    m_taskGroup.reset();
    m_taskManager.reset();
}

size_t TwTransferInfo::bracketOf(int64_t fileSize) const {
    for (size_t i = 0; i < m_bounds.size(); ++i)
        if (static_cast<uint64_t>(m_bounds[i]) > static_cast<uint64_t>(fileSize))
            return i;
    return m_brackets.size() - 1;
}

void TwTransferInfo::addPendingBytes(int64_t fileSize, int64_t count) {
    m_pendingTotal += count;
    m_brackets[bracketOf(fileSize)]->addBytes(count);
}

void TwTransferInfo::removePendingBytes(int64_t fileSize, int64_t count) {
    m_pendingTotal -= count;
    m_brackets[bracketOf(fileSize)]->removeBytes(count);
}

void TwTransferInfo::recordTransfer(int64_t fileSize, int64_t count, int64_t elapsedMillis) {
    m_pendingTotal -= count;
    TwTransferBracket& bracket = *m_brackets[bracketOf(fileSize)];
    if (elapsedMillis > 0) {
        bracket.addSample(count, elapsedMillis);
        return;
    }
    if (elapsedMillis < 0)
        TW_LOG_ERROR(s_log, "negative elapsed time");
    bracket.removeBytes(count);
}

int64_t TwTransferInfo::getTimeLeft() const {
    int64_t seconds = 0;
    for (const auto& bracket : m_brackets) {
        const uint64_t rate = static_cast<uint64_t>(bracket->getCurrentRate());
        // The saved rate is above 0 (stored rates that are not are never applied), so a rate
        // of 0 can only come from an average; such a bracket adds nothing rather than failing.
        if (rate == 0)
            continue;
        seconds += static_cast<int64_t>(static_cast<uint64_t>(bracket->getPendingBytes()) / rate);
    }
    return seconds;
}

std::vector<int64_t> TwTransferInfo::currentRates() const {
    std::vector<int64_t> rates;
    rates.reserve(m_brackets.size());
    for (const auto& bracket : m_brackets)
        rates.push_back(bracket->getCurrentRate());
    return rates;
}

void TwTransferInfo::report() {
    if (m_pendingTotal != 0 || m_lastLoggedTotal != 0) {
        m_lastLoggedTotal = m_pendingTotal;
        if (s_log->getEffectiveLevel() >= TW_LEVEL_DEBUG1) {
            std::ostringstream brackets;
            for (size_t i = 0; i < m_brackets.size(); ++i) {
                if (i != 0)
                    brackets << ", ";
                brackets << i << ":" << m_brackets[i]->getPendingBytes() << ":" << m_brackets[i]->getCurrentRate();
            }
            TW_LOG_DEBUG1(s_log, m_name << ": bytes = " << m_pendingTotal << ". bracket:bytes:rate = " << brackets.str()
                                        << ". time left = " << formatTimeLeft(getTimeLeft()));
        }
    }
    if (!m_ratesId.isValid())
        return;
    const int64_t now = TwDatastoreClock::nowMillis();
    if (now - m_lastSaveMillis <= kSaveIntervalMillis)
        return;
    if (m_taskGroup->getPendingCount() == 0) {
        // Built here, owned by the task from now on.
        auto rates = std::make_shared<TwTransferRates>();
        rates->setPath(m_ratesId);
        rates->setRates(currentRates());
        TwDatastoreSession* session = m_session.get();
        m_taskGroup->execute([session, rates] {
            const int status = session->saveObject(*rates, 0);
            if (status != 0)
                TW_LOG_ERROR(s_log, "unable to save upload transfer rates to datastore. status: " << status);
        });
    }
    m_lastSaveMillis = now;
}

void TwTransferInfo::loadRates(const TwDsId& ratesId) {
    m_ratesId = ratesId;
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(ratesId, object);
    if (status == 1)
        return;
    if (status != 0) {
        TW_LOG_INFO(s_log, "unable to get upload transfer rates from datastore");
        return;
    }
    const auto* stored = dynamic_cast<const TwTransferRates*>(object.get());
    if (!stored)
        return;
    const std::vector<int64_t>& rates = stored->getRates();
    if (rates.size() != m_brackets.size()) {
        TW_LOG_DEBUG2(s_log, "previous rates object has different number of brackets. skip using it.");
        return;
    }
    for (size_t i = 0; i < rates.size(); ++i) {
        // A rate that is not above 0 would divide the time left by zero (or turn it negative).
        if (rates[i] <= 0) {
            TW_LOG_DEBUG2(s_log, "stored rate " << rates[i] << " of bracket " << i << " is not above 0; ignored");
            continue;
        }
        m_brackets[i]->applyStoredRate(rates[i]);
    }
}

void TwTransferInfo::waitForSaves() { m_taskGroup->waitForAllTasks(); }

TwString formatTimeLeft(int64_t seconds) {
    std::ostringstream text;
    int64_t t = seconds;
    if (t > 3600) {
        text << t / 3600 << " hr ";
        t %= 3600;
    }
    if (t > 60) {
        text << t / 60 << " min ";
        t %= 60;
    }
    text << t << " sec";
    return fromUtf8(text.str());
}
