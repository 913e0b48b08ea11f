// Real-time scheduling on Linux: sched_setscheduler, or RealtimeKit
// (org.freedesktop.RealtimeKit1) through GDBus; RLIMIT_RTTIME and a SIGXCPU
// handler that demotes the promoted threads.
#include <gio/gio.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "devices/realtime.h"

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace quavora::realtime {
namespace {

// Threads promoted here (kernel thread ids, 0 = free slot): a fixed table the
// signal handler can read without locking.
std::array<std::atomic<pid_t>, 16> promoted{};
std::atomic<int64_t> demoted{0};

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void onCpuLimit(int) {
    // Async-signal-safe: plain system calls on the table's thread ids.
    sched_param normal{};
    normal.sched_priority = 0;
    for (auto& slot : promoted) {
        const pid_t tid = slot.load(std::memory_order_relaxed);
        if (tid != 0 && sched_setscheduler(tid, SCHED_OTHER, &normal) == 0) {
            demoted.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// The limit and the handler, once per process. Only lowers limits already
// in force (raising them would need privileges and undo the user's choice).
void limitRealtimeCpu(int64_t hardUsec) {
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) != 0) return;
    rlimit wanted = current;
    const auto hard = static_cast<rlim_t>(hardUsec);
    if (wanted.rlim_max == RLIM_INFINITY || wanted.rlim_max > hard) wanted.rlim_max = hard;
    const rlim_t soft = std::min<rlim_t>(static_cast<rlim_t>(kSoftLimitUsec), wanted.rlim_max / 2);
    if (wanted.rlim_cur == RLIM_INFINITY || wanted.rlim_cur > soft) wanted.rlim_cur = soft;
    if (wanted.rlim_cur != current.rlim_cur || wanted.rlim_max != current.rlim_max) setrlimit(RLIMIT_RTTIME, &wanted);

    struct sigaction old {};
    if (sigaction(SIGXCPU, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
        struct sigaction action {};
        action.sa_handler = onCpuLimit;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGXCPU, &action, nullptr);
    }
}

bool remember(pid_t tid) {
    for (auto& slot : promoted) {
        pid_t expected = 0;
        if (slot.load() == tid) return true;
        if (slot.compare_exchange_strong(expected, tid)) return true;
    }
    return false;
}

bool setDirectly(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int kCallTimeoutMs = 1000;

// A property of RealtimeKit as a 64-bit integer; `fallback` when it cannot be read.
int64_t kitProperty(GDBusConnection* bus, const char* name, int64_t fallback) {
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return fallback;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    int64_t result = fallback;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) result = g_variant_get_int32(value);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) result = g_variant_get_int64(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

bool setThroughRealtimeKit(pid_t tid) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (bus == nullptr) return false;
    const int64_t maxPriority = kitProperty(bus, "MaxRealtimePriority", kPriority);
    const int64_t maxRtTime = kitProperty(bus, "RTTimeUSecMax", kHardLimitUsec);
    limitRealtimeCpu(std::min<int64_t>(kHardLimitUsec, maxRtTime));
    const auto priority = static_cast<guint32>(std::clamp<int64_t>(std::min<int64_t>(kPriority, maxPriority), 1, 99));
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "MakeThreadRealtime",
                                                  g_variant_new("(tu)", static_cast<guint64>(tid), priority), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    const bool ok = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(bus);
    return ok;
}

std::once_flag limitOnce;

}  // namespace

Grant promoteCurrentThread() {
    const pid_t tid = currentTid();
    std::call_once(limitOnce, [] { limitRealtimeCpu(kHardLimitUsec); });
    // Registered first: the handler may demote the thread as soon as it runs real-time.
    if (!remember(tid)) return Grant::normal;
    if (setDirectly(kPriority)) return Grant::direct;
    if (setThroughRealtimeKit(tid)) return Grant::realtimeKit;
    forget(tid);
    return Grant::normal;
}

int64_t currentThreadId() { return currentTid(); }

void forget(int64_t threadId) {
    for (auto& slot : promoted) {
        pid_t expected = static_cast<pid_t>(threadId);
        slot.compare_exchange_strong(expected, 0);
    }
}

int64_t demotions() { return demoted.load(std::memory_order_relaxed); }

}  // namespace quavora::realtime
