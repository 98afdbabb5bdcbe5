// Clang's thread-safety attributes, so that -Wthread-safety checks which
// lock guards which data and which functions expect a lock held. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define HX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HX_THREAD_ANNOTATION(x)
#endif

// A type whose instances are locks.
#define CAPABILITY(x) HX_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY HX_THREAD_ANNOTATION(scoped_lockable)

// Data that may only be touched with the lock held (read: shared hold will do).
#define GUARDED_BY(x) HX_THREAD_ANNOTATION(guarded_by(x))
// Data reached through a pointer that may only be touched with the lock held.
#define PT_GUARDED_BY(x) HX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order among locks clang knows by name.
#define ACQUIRED_BEFORE(...) HX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively / at least shared).
#define REQUIRES(...) HX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns with it held.
#define ACQUIRE(...) HX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function returns with the lock released.
#define RELEASE(...) HX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function tries to take the lock; holds it when it returns the value given.
#define TRY_ACQUIRE(...) HX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) HX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) HX_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS HX_THREAD_ANNOTATION(no_thread_safety_analysis)
