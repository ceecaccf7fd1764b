#include "TwPlatformThreadStart.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>

#include <memory>

#include "TwPlatformThread.h"

namespace TwPlatform {

namespace {

struct StartData {
    std::function<void()> body;
    std::string name;
    int priority;
};

void* threadEntry(void* arg) {
    std::unique_ptr<StartData> data(static_cast<StartData*>(arg));
    int64_t self = currentThreadId();
    if (!data->name.empty())
        setThreadName(self, data->name);
    if (data->priority != 0) {
        // Linux has no per-thread priority for normal threads beyond the nice value of the
        // thread's own task; failures (no right to raise it) leave the normal priority.
        errno = 0;
        int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
        if (errno == 0)
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(self), nice - data->priority);
    }
    data->body();
    return nullptr;
}

}  // namespace

int startThread(std::function<void()> body, size_t stackSize, int priority, const std::string& utf8Name,
                ThreadHandle& handle) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    if (stackSize > 0) {
        if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
            stackSize = PTHREAD_STACK_MIN;
        rc = pthread_attr_setstacksize(&attr, stackSize);
    }
    auto* data = new StartData{std::move(body), utf8Name, priority};
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(&thread, &attr, &threadEntry, data);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete data;
        return rc;
    }
    handle = static_cast<ThreadHandle>(thread);
    return 0;
}

int joinThread(ThreadHandle handle) {
    pthread_t thread = static_cast<pthread_t>(handle);
    if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
        return EDEADLK;
    }
    return pthread_join(thread, nullptr);
}

bool isCurrentThread(ThreadHandle handle) {
    return pthread_equal(static_cast<pthread_t>(handle), pthread_self()) != 0;
}

}  // namespace TwPlatform
