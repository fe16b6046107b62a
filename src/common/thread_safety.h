// Which lock guards which field, said so that clang's thread-safety analysis
// (-Wthread-safety) checks it: GUARDED_BY on a field, REQUIRES on a function called with
// the lock held, EXCLUDES on one that takes it. The macros expand to nothing on other
// compilers. libstdc++'s std::mutex carries no such attributes, so the code that is checked
// locks a Mutex, through a MutexLock for a scope or a UniqueLock that can be let go of and
// taken again. A condition variable's wait runs its predicate where the analysis cannot
// see the lock held, so the checked code waits in a loop of its own instead.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TARSEL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARSEL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TARSEL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TARSEL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TARSEL_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) TARSEL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARSEL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARSEL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARSEL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARSEL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARSEL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarsel {

// A std::mutex that the analysis knows; std::condition_variable_any waits on it, or on a
// UniqueLock of it.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // Takes the mutex only if no one holds it; never waits.
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds the mutex from its making to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex from its making, and can let it go and take it again.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

private:
    std::unique_lock<Mutex> lock_;
};

}  // namespace tarsel
