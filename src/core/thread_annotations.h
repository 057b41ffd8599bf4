// Lock annotations that Clang's thread-safety analysis checks
// (-Wthread-safety): which mutex guards a field, which a function needs held
// or must not hold. Under other compilers they compile to nothing, so they
// are also the comments that say so. Use them with core/mutex.h: the
// analysis knows only annotated lock types.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bump() REQUIRES(mu_);
#pragma once

#if defined(__clang__)
#define NALTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NALTO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NALTO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NALTO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NALTO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NALTO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NALTO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NALTO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NALTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NALTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NALTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NALTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NALTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NALTO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NALTO_THREAD_ANNOTATION(no_thread_safety_analysis)
