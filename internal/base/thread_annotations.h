// Clang thread-safety attributes. Under clang with -Wthread-safety the
// compiler checks that guarded members are only touched with their mutex held;
// other compilers see empty macros.
#pragma once

#if defined(__clang__)
// Takes the attribute text unquoted, so each macro below is a single wrapper around one clang
// attribute.
#define KIVO_TSA(x) __attribute__((x))
#else
// Drops its argument, so the lock expressions named in it are never compiled here.
#define KIVO_TSA(x)
#endif

#define CAPABILITY(x) KIVO_TSA(capability(x))
#define SCOPED_CAPABILITY KIVO_TSA(scoped_lockable)
#define GUARDED_BY(x) KIVO_TSA(guarded_by(x))
// Guards what the pointer points to, whereas GUARDED_BY guards the member itself.
#define PT_GUARDED_BY(x) KIVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KIVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KIVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KIVO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KIVO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KIVO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KIVO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KIVO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KIVO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KIVO_TSA(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) KIVO_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KIVO_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KIVO_TSA(locks_excluded(__VA_ARGS__))
// The analysis takes the lock as held after the call; the attribute itself checks nothing at run
// time.
#define ASSERT_CAPABILITY(x) KIVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) KIVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KIVO_TSA(no_thread_safety_analysis)
