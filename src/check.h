// Invariants stated where the code relies on them. VELMORA_ASSERT(condition) checks the condition
// in the builds that test the program (the sanitizer and debug builds, or any build configured
// with -DVELMORA_ASSERTS=ON) and ends the process with the failed condition, its file and line on
// standard error; in the Release build it is compiled out and the condition is not evaluated, so
// it must not have effects the program needs.
#ifndef VELMORA_CHECK_H_
#define VELMORA_CHECK_H_

#ifdef VELMORA_ASSERTS_ENABLED

// Prints the failed condition and aborts; never returns.
[[noreturn]] void AssertionFailed(const char* _condition, const char* _file, int _line);

#define VELMORA_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : AssertionFailed(#condition, __FILE__, __LINE__))

#else

#define VELMORA_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))

#endif

// Whether VELMORA_ASSERT checks its condition in this build.
constexpr bool kAssertsEnabled =
#ifdef VELMORA_ASSERTS_ENABLED
    true;
#else
    false;
#endif

#endif  // VELMORA_CHECK_H_
