#pragma once
// How many bytes are left to transfer in one direction and how long that will take.
//
// The pending bytes are split into brackets by the size of the file they belong to, and each
// bracket measures its own transfer rate from the transfers it sees; the time left is the sum,
// over the brackets, of the pending bytes divided by the bracket's current rate. The rates
// survive restarts: at most once a minute the info saves them as a TwTransferRates object at
// its rates id, and loadRates reads them back at start-up.
//
// An info has no lock of its own: its owner (the sync status manager) serialises every call.
// Saves run on the info's own one-thread task manager, named after the info, through a serial
// task group and the info's own datastore session, so that a save never blocks the caller.
// Logging is on "datastore.transfer_info".
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "TwDsId.h"
#include "TwString.h"

class TwDatastoreSession;
class TwLogCategory;
class TwTaskGroup;
class TwThreadTaskManager;
class TwVolume;

// One size bracket: the bytes pending in files of its sizes and the rate it measured.
class TwTransferBracket {
public:
    static constexpr int64_t kBuiltInRate = 64000;
    static constexpr size_t kWindowSize = 100;

    // The saved rate (bytes per second) is the built-in rate until stored rates are applied.
    int64_t getSavedRate() const { return m_savedRate; }
    int64_t getPendingBytes() const { return m_pendingBytes; }
    // The mean of the samples in the window; 0 before the first sample.
    int64_t getAverageRate() const { return m_averageRate; }
    size_t getSampleCount() const { return m_samples.size(); }
    const std::deque<int64_t>& getSamples() const { return m_samples; }
    // The average rate when it is not 0, else the saved rate.
    int64_t getCurrentRate() const { return m_averageRate != 0 ? m_averageRate : m_savedRate; }

    void addBytes(int64_t count) { m_pendingBytes += count; }
    // Subtracts the count; a count above the pending bytes is logged and leaves 0.
    void removeBytes(int64_t count);
    // Removes the bytes and, for a positive elapsed time, adds the rate they were moved at
    // (count * 1000 / elapsed) to the window, which slides once it holds 100 samples.
    void addSample(int64_t count, int64_t elapsedMillis);
    // Takes a stored rate as the saved rate; a rate other than the built-in one gives an empty
    // window 10 samples of it, so that the bracket starts with the weight of 10 transfers.
    void applyStoredRate(int64_t rate);

private:
    int64_t m_savedRate = kBuiltInRate;
    int64_t m_pendingBytes = 0;
    int64_t m_averageRate = 0;
    std::deque<int64_t> m_samples;  // oldest first
};

class TwTransferInfo {
public:
    static constexpr int64_t kSaveIntervalMillis = 60000;

    // bounds: count ascending file sizes; bracket i holds the files below bound i and not below
    // bound i - 1, the last bracket the files of the last bound and more. The info's session is
    // bound to the fixed volume when one is given (not owned), else it resolves the volume of
    // each id itself. Starts the info's task manager.
    TwTransferInfo(const TwString& name, const int64_t* bounds, size_t count, TwVolume* fixedVolume = nullptr);
    // Stops the task manager after it ran the queued save, then frees everything.
    ~TwTransferInfo();
    TwTransferInfo(const TwTransferInfo&) = delete;
    TwTransferInfo& operator=(const TwTransferInfo&) = delete;

    // The index of the first bracket whose bound is above the size (sizes compared unsigned),
    // else the last bracket.
    size_t bracketOf(int64_t fileSize) const;

    void addPendingBytes(int64_t fileSize, int64_t count);
    // The total has no floor; the bracket's bytes stop at 0 (logged).
    void removePendingBytes(int64_t fileSize, int64_t count);
    // Bytes a transfer moved since its last report, elapsedMillis after it: removed from the
    // total and the bracket; a positive time adds a rate sample, a negative one is logged as
    // "negative elapsed time" and adds none.
    void recordTransfer(int64_t fileSize, int64_t count, int64_t elapsedMillis);

    // Seconds: the sum over the brackets of pending bytes / current rate (truncated each).
    int64_t getTimeLeft() const;
    // Logs the state when something is or was pending and, when the rates id is valid and more
    // than a minute has passed since the last save, queues a save of the current rates unless
    // an earlier save is still queued or running.
    void report();
    // Keeps the id and applies the rates stored there. None stored is the first start; a failed
    // read, a record of another length and stored rates that are not above 0 are left out.
    void loadRates(const TwDsId& ratesId);

    const TwString& getName() const { return m_name; }
    const TwDsId& getRatesId() const { return m_ratesId; }
    int64_t getPendingTotal() const { return m_pendingTotal; }
    size_t getBracketCount() const { return m_brackets.size(); }
    const TwTransferBracket& getBracket(size_t index) const { return *m_brackets[index]; }
    // The current rate of every bracket, in bracket order.
    std::vector<int64_t> currentRates() const;
    // Blocks until the queued save, if any, has finished (for an orderly shutdown and tests).
    void waitForSaves();

    static TwLogCategory* logCategory();

private:
    TwString m_name;
    TwDsId m_ratesId;
    int64_t m_pendingTotal = 0;
    int64_t m_lastLoggedTotal = 0;
    int64_t m_lastSaveMillis = 0;
    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::vector<int64_t> m_bounds;
    std::vector<std::unique_ptr<TwTransferBracket>> m_brackets;
};

// "<h> hr <m> min <s> sec": hours only above 3600 seconds and minutes only above 60 of what is
// left (3600 gives "60 min 0 sec", 60 gives "60 sec").
TwString formatTimeLeft(int64_t seconds);
