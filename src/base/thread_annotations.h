/*
 * Gives each Clang thread-safety attribute a macro name that the other headers put on mutexes,
 * guarded fields and locking functions, all routed through QV_TSA so one switch decides whether
 * any of them expands.
 */
#pragma once

// Clang thread-safety analysis attributes. They expand to nothing on other compilers; the
// clang-tsa build preset turns the analysis on with -Wthread-safety.

#if defined(__clang__)
#define QV_TSA(x) __attribute__((x))
#else
#define QV_TSA(x)
#endif

#define CAPABILITY(x) QV_TSA(capability(x))
#define SCOPED_CAPABILITY QV_TSA(scoped_lockable)
#define GUARDED_BY(x) QV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QV_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QV_TSA(lock_returned(x))
// The wait predicates in WaitGroup and Waker read guarded fields while the lock is held, but the
// analysis cannot see the lock inside a lambda, so those lambdas carry this.
#define NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)
