#include "TwClientFileTransferFailureReporter.h"

#include <algorithm>
#include <string>

#include "TwClientFailureReport.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.client_failure_reporter");

namespace {

const int32_t kDefaultMaxTotal = 10000;

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t int64Attribute(TwConfigElement& element, const TwString& name) {
    TwString text;
    element.getAttribute(text, name, true);
    try {
        size_t used = 0;
        const std::string utf8 = toUtf8(text);
        const long long value = std::stoll(utf8, &used);
        if (used != utf8.size())
            throw std::invalid_argument("trailing characters");
        return value;
    } catch (const std::exception&) {
        element.throwError(u"invalid integer value " + text + u" for attribute " + name);
    }
    return 0;
}

}  // namespace

TwClientFileTransferFailureReporter::TwClientFileTransferFailureReporter(const TwString& name,
                                                                         TwWorkspaceIdRepository* repository)
    : TwClientFailureReporter(repository), m_name(name) {}

TwClientFileTransferFailureReporter::~TwClientFileTransferFailureReporter() = default;

TwString TwClientFileTransferFailureReporter::keyOf(const TwDsId& fileId, const TwString& versionKey) {
    return fileId.getText() + u"::" + versionKey;
}

int32_t TwClientFileTransferFailureReporter::weightOf(int32_t status) const {
    auto it = m_weights.find(static_cast<uint32_t>(status));
    return it == m_weights.end() ? 0 : it->second;
}

void TwClientFileTransferFailureReporter::configure(TwConfigElement* element) {
    TwConfigElementPtr report;
    if (element)
        element->getChild(report, u"client_file_transfer_failure_report", false);
    if (!report) {
        TW_LOG_ERROR(s_log, "No client file transfer report element given to config.");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_maxTotal = kDefaultMaxTotal;
        m_reportSummary = false;
        m_criteria.clear();
        m_weights.clear();
        m_failures.clear();
        m_states.clear();
    }

    int32_t maxTotal = kDefaultMaxTotal;
    bool summary = false;
    TwConfigElementPtr total;
    report->getChild(total, u"total_number_of_failures", false);
    if (!total) {
        TW_LOG_ERROR(s_log, "No client file transfer report max total occurrences given to config.");
    } else {
        try {
            const int32_t configured = total->getInt(u"max", false, kDefaultMaxTotal);
            if (configured <= 0)
                TW_LOG_ERROR(s_log, "Client file transfer report max total occurrences in config is zero or negative. "
                                        << configured);
            else
                maxTotal = configured;
            summary = total->getBool(u"report_summary", false, false);
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "Incorrect client file transfer failure report max total occurrences in config. "
                                    << e.getClassName() << ":" << e.getMessage());
            summary = false;
        }
    }
    m_maxTotal = maxTotal;
    m_reportSummary = summary;
    TW_LOG_INFO(s_log, "Client file transfer report failure max total occurrences is configured. "
                           << maxTotal << " " << (summary ? 1 : 0));

    TwConfigElementPtr criteria;
    report->getChild(criteria, u"criteria", false);
    if (!criteria) {
        TW_LOG_ERROR(s_log, "No client file transfer report detection criteria element given in config.");
    } else {
        TwConfigElementList list;
        criteria->getChildren(list, u"criterion", false);
        std::lock_guard<std::mutex> g(m_lock);
        for (const TwConfigElementPtr& c : list) {
            try {
                const int64_t span = int64Attribute(*c, u"time_span");
                const int32_t threshold = c->getInt(u"threshold_weight", true);
                if (span != 0 && threshold != 0) {
                    m_criteria.push_back({span, threshold});
                    TW_LOG_INFO(s_log, "Detection criterion is added. " << span << "-" << threshold);
                } else {
                    TW_LOG_ERROR(s_log, "Incorrect client file transfer report detection criterion config. time span "
                                        "and threshold can't be zero. "
                                            << span << " " << threshold);
                }
            } catch (const TwException& e) {
                TW_LOG_ERROR(s_log, "Ill-formed client file transfer report detection criterion config. "
                                        << e.getClassName() << ":" << e.getMessage());
            }
        }
        TW_LOG_INFO(s_log, "Client file transfer failure report detection criteria are configured. "
                               << m_criteria.size());
    }

    TwConfigElementPtr weights;
    report->getChild(weights, u"status_weights", false);
    if (!weights) {
        TW_LOG_ERROR(s_log, "No client file transfer report status weights element in config.");
    } else {
        TwConfigElementList list;
        weights->getChildren(list, u"status_weight", false);
        std::lock_guard<std::mutex> g(m_lock);
        for (const TwConfigElementPtr& w : list) {
            try {
                const int32_t status = w->getInt(u"status", true);
                const int32_t weight = w->getInt(u"weight", true);
                m_weights[static_cast<uint32_t>(status)] = weight;
                TW_LOG_INFO(s_log, "Status weight is added. " << status << "-" << weight);
            } catch (const TwException& e) {
                TW_LOG_ERROR(s_log, "Ill-formed client file transfer report status weight config. "
                                        << e.getClassName() << ":" << e.getMessage());
            }
        }
        TW_LOG_INFO(s_log, "Client file transfer failure report status weight table is configured. "
                               << m_weights.size());
    }
}

void TwClientFileTransferFailureReporter::notifyTransferFailure(const TwDsId& fileId, const TwString& versionKey,
                                                                int32_t status, int64_t time) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_criteria.empty())
        return;
    if (time == 0)
        time = nowMillis();
    recordFailure(fileId, versionKey, status, time);
    sweep(time);
}

void TwClientFileTransferFailureReporter::recordFailure(const TwDsId& fileId, const TwString& versionKey,
                                                        int32_t status, int64_t time) {
    if (weightOf(status) == 0)
        return;
    const TwString key = keyOf(fileId, versionKey);
    auto found = m_failures.find(key);
    if (found == m_failures.end()) {
        int64_t largest = m_criteria.front().timeSpan;
        for (const Criterion& c : m_criteria)
            largest = std::max(largest, c.timeSpan);
        found = m_failures.emplace(key, Entry()).first;
        found->second.window = largest * 1000;
    }
    Entry& entry = found->second;
    entry.queue.push_back({time, status});
    if (entry.window != 0)
        while (!entry.queue.empty() && entry.queue.front().time < time - entry.window)
            entry.queue.pop_front();
    std::vector<CriterionState>& states = m_states[key];
    if (states.empty())
        for (size_t i = 0; i < m_criteria.size(); ++i)
            states.push_back({i, 0});

    size_t total = 0;
    for (const auto& f : m_failures)
        total += f.second.queue.size();
    if (static_cast<uint32_t>(total) >= static_cast<uint32_t>(m_maxTotal)) {
        if (m_reportSummary) {
            if (auto summary = getSummaryReporter())
                summary->addFailure(u"exceeded total max number of failures " +
                                        fromUtf8(std::to_string(m_maxTotal)) + u" " + m_name,
                                    0);
        }
        m_failures.clear();
        m_states.clear();
        return;
    }
    if (entry.queue.empty())
        return;
    const int64_t newest = entry.queue.back().time;
    for (CriterionState& state : states) {
        const Criterion& criterion = m_criteria[state.criterion];
        const int64_t windowStart = newest - criterion.timeSpan * 1000;
        uint32_t sum = 0;
        int64_t oldest = newest;
        std::map<int32_t, uint32_t> counts;
        for (auto it = entry.queue.rbegin(); it != entry.queue.rend(); ++it) {
            if (it->time <= state.since || it->time < windowStart)
                break;
            sum += static_cast<uint32_t>(weightOf(it->status));
            ++counts[it->status];
            oldest = it->time;
        }
        if (!counts.empty() && sum >= static_cast<uint32_t>(criterion.threshold)) {
            sendReport(fileId, versionKey, criterion, oldest, counts);
            state.since = newest;
        }
    }
}

void TwClientFileTransferFailureReporter::sweep(int64_t now) {
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        Entry& entry = it->second;
        if (entry.window != 0)
            while (!entry.queue.empty() && entry.queue.front().time < now - entry.window)
                entry.queue.pop_front();
        if (entry.queue.empty()) {
            m_states.erase(it->first);
            it = m_failures.erase(it);
        } else {
            ++it;
        }
    }
}

void TwClientFileTransferFailureReporter::sendReport(const TwDsId& fileId, const TwString& versionKey,
                                                     const Criterion& criterion, int64_t since,
                                                     const std::map<int32_t, uint32_t>& counts) {
    TwClientFileTransferFailureReportObject::Failures failures;
    for (const auto& c : counts)
        failures.emplace_back(static_cast<uint32_t>(c.first), c.second);
    TwClientFileTransferFailureReportObject report(fileId, versionKey, m_name, criterion.timeSpan * 1000,
                                                   static_cast<uint32_t>(criterion.threshold), since, failures);
    if (auto saver = getSaver()) {
        TW_LOG_INFO(s_log, "Client file transfer failure report is sent for " << fileId << ":" << versionKey);
        saver->saveObject(report, this, keyOf(fileId, versionKey));
    }
}

void TwClientFileTransferFailureReporter::notifyTransferSuccess(const TwDsId& fileId, const TwString& versionKey) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_failures.find(keyOf(fileId, versionKey));
    if (it != m_failures.end())
        it->second.queue.clear();
    sweep(nowMillis());
}

void TwClientFileTransferFailureReporter::notifyVersionObsolete(const TwDsId& fileId, const TwString& versionKey) {
    std::lock_guard<std::mutex> g(m_lock);
    const TwString key = keyOf(fileId, versionKey);
    m_states.erase(key);
    m_failures.erase(key);
    sweep(nowMillis());
}

size_t TwClientFileTransferFailureReporter::getFailureCount(const TwDsId& fileId, const TwString& versionKey) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_failures.find(keyOf(fileId, versionKey));
    return it == m_failures.end() ? 0 : it->second.queue.size();
}

std::unique_ptr<TwClientFileTransferFailureReporter> createFileTransferFailureReporter(const TwString& direction) {
    auto reporter = std::make_unique<TwClientFileTransferFailureReporter>(direction);
    reporter->setSaver(std::make_shared<TwClientFailureReportSaver>(TwThreadTaskManager::instance()));
    return reporter;
}
