#include "TwBandwidthMeter.h"

#include <sstream>

#include "TwAuditDump.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformError.h"
#include "TwPlatformThreadStart.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.manager");

namespace {

using Guard = std::lock_guard<std::mutex>;

uint32_t kilobits(uint64_t bytes) {
    const uint64_t rate = (bytes * 8u) >> 10;
    return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

uint32_t mean(const std::deque<uint32_t>& window) {
    if (window.empty())
        return 0;
    uint64_t sum = 0;
    for (uint32_t rate : window)
        sum += rate;
    return static_cast<uint32_t>(sum / window.size());
}

std::string joined(const std::deque<uint32_t>& window) {
    std::ostringstream text;
    for (size_t i = 0; i < window.size(); ++i)
        text << (i == 0 ? "" : "; ") << window[i];
    return text.str();
}

void pushRate(std::deque<uint32_t>& window, uint32_t rate) {
    if (window.size() >= TwBandwidthMeter::kWindowSize)
        window.pop_back();
    window.push_front(rate);
}

}  // namespace

TwBandwidthHandler::~TwBandwidthHandler() = default;

TwLogCategory* TwBandwidthMeter::logCategory() { return s_log; }

TwBandwidthMeter::TwBandwidthMeter(int64_t periodMillis) : m_periodMillis(periodMillis) {
    TwPlatformEventManager::instance().addListener(this);
}

TwBandwidthMeter::~TwBandwidthMeter() {
    TwPlatformEventManager::instance().removeListener(this);
    stop();
}

void TwBandwidthMeter::handleEvent(const TwPlatformEvent* event, int32_t) {
    const auto* network = dynamic_cast<const TwNetworkEvent*>(event);
    if (!network)
        return;
    // The connections post what they moved; a negative count would only undo earlier ones.
    const uint64_t bytes = network->bytes > 0 ? static_cast<uint64_t>(network->bytes) : 0;
    (network->received ? m_bytesReceived : m_bytesSent).fetch_add(bytes, std::memory_order_relaxed);
}

void TwBandwidthMeter::setHandler(TwBandwidthHandler* handler) {
    Guard g(m_lock);
    if (m_handler.get() != handler)
        m_handler.reset(handler);
}

void TwBandwidthMeter::start() {
    Guard g(m_lock);
    if (m_running)
        return;
    TwPlatform::ThreadHandle handle = 0;
    const int rc = TwPlatform::startThread([this] { run(); }, 0, 0, "TwBandwidthMeter", handle);
    if (rc != 0)
        TW_THROW(s_log, TwSysException(rc));
    m_thread = handle;
    m_running = true;
}

void TwBandwidthMeter::stop() {
    uint64_t thread;
    {
        Guard g(m_lock);
        if (!m_running)
            return;
        m_running = false;
        thread = m_thread;
    }
    // Without the lock, so that the sampling thread can take it one last time.
    m_stopLatch.countDown();
    TwPlatform::joinThread(thread);
}

bool TwBandwidthMeter::isRunning() {
    Guard g(m_lock);
    return m_running;
}

void TwBandwidthMeter::run() {
    for (;;) {
        const TwTimeValue deadline = TwTimeValue::now() + TwTimeValue::fromMillis(m_periodMillis);
        if (m_stopLatch.timedWait(deadline))
            return;
        takeSample();
        report();
    }
}

void TwBandwidthMeter::takeSample() {
    Guard g(m_lock);
    // Each count is taken and zeroed in one step: an event counted meanwhile goes to the next
    // sample, none is lost.
    pushRate(m_upload, kilobits(m_bytesSent.exchange(0, std::memory_order_relaxed)));
    pushRate(m_download, kilobits(m_bytesReceived.exchange(0, std::memory_order_relaxed)));
}

void TwBandwidthMeter::report() {
    TwBandwidthHandler* handler;
    uint32_t upload;
    uint32_t download;
    {
        Guard g(m_lock);
        upload = mean(m_upload);
        download = mean(m_download);
        handler = m_handler.get();
    }
    if (handler)
        handler->reportBandwidth(upload, download);
}

void TwBandwidthMeter::dump(TwAuditDump& dump) {
    Guard g(m_lock);
    dump.startElement("bandwidth_meter");
    dump.attribute("sent", m_bytesSent.load(std::memory_order_relaxed));
    dump.attribute("received", m_bytesReceived.load(std::memory_order_relaxed));
    dump.attribute("running", m_running);
    dump.attribute("thread", m_thread);
    dump.startElement("samples");
    dump.attribute("upload", joined(m_upload));
    dump.attribute("download", joined(m_download));
    dump.endElement();
    dump.endElement();
}

std::deque<uint32_t> TwBandwidthMeter::getUploadRates() {
    Guard g(m_lock);
    return m_upload;
}

std::deque<uint32_t> TwBandwidthMeter::getDownloadRates() {
    Guard g(m_lock);
    return m_download;
}
