/* The test library that the import test firmware binds to, built as an i386
 * shared object for the Linux runner and as an i686 DLL for devrunner.exe;
 * its stdcall exports carry their plain names. Besides plain arithmetic it
 * does what a library may do to its caller: raise an exception, start a
 * thread that faults, or threads that store into the caller's memory. */
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

__attribute__((stdcall)) uint32_t devtest_add(uint32_t a, uint32_t b) { return a + b; }

/* The platform's own way: RaiseException with `code`, or the signal `code`
 * sent to the calling thread. */
__attribute__((stdcall)) void devtest_raise(uint32_t code) {
#ifdef _WIN32
  RaiseException(code, 0, 0, NULL);
#else
  raise((int)code);
#endif
}

/* Assembly, so that the compiler cannot make a trap of its own out of it. */
static void store_to_address_0(void) { __asm__ volatile("movl $1, 0" ::: "memory"); }

/* A fault inside the library itself, on the caller's thread. */
__attribute__((stdcall)) void devtest_fault(void) { store_to_address_0(); }

#ifdef _WIN32
static DWORD WINAPI faulting_thread(LPVOID unused) {
  (void)unused;
  store_to_address_0();
  return 0;
}

/* Starts a thread that stores to address 0 and waits for it; 0 when no
 * thread could be started. */
__attribute__((stdcall)) uint32_t devtest_fault_on_thread(void) {
  HANDLE thread = CreateThread(NULL, 0, faulting_thread, NULL, 0, NULL);
  if (thread == NULL) return 0;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return 1;
}
#else
static void* faulting_thread(void* unused) {
  (void)unused;
  store_to_address_0();
  return NULL;
}

/* Starts a thread that stores to address 0 and waits for it; 0 when no
 * thread could be started. */
__attribute__((stdcall)) uint32_t devtest_fault_on_thread(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, faulting_thread, NULL) != 0) return 0;
  pthread_join(thread, NULL);
  return 1;
}
#endif

/* Threads that store into the caller's memory at once: thread i stores
 * `stores` times into the word at `at` + 16 i. */
struct StoringThread {
  volatile uint32_t* at;
  uint32_t stores;
};
#define most_storing_threads 8u

static void store_again_and_again(const struct StoringThread* thread) {
  for (uint32_t i = 0; i < thread->stores; ++i) *thread->at = i;
}

#ifdef _WIN32
static DWORD WINAPI storing_thread(LPVOID parameter) {
  store_again_and_again(parameter);
  return 0;
}

/* Starts `threads` (at most eight) threads that store at once and waits for
 * them; how many started. */
__attribute__((stdcall)) uint32_t devtest_store_on_threads(volatile uint32_t* at, uint32_t threads, uint32_t stores) {
  struct StoringThread work[most_storing_threads];
  HANDLE running[most_storing_threads];
  uint32_t started = 0;
  for (; started < threads && started < most_storing_threads; ++started) {
    work[started].at = at + 16 * started;
    work[started].stores = stores;
    running[started] = CreateThread(NULL, 0, storing_thread, &work[started], 0, NULL);
    if (running[started] == NULL) break;
  }
  for (uint32_t i = 0; i < started; ++i) {
    WaitForSingleObject(running[i], INFINITE);
    CloseHandle(running[i]);
  }
  return started;
}
#else
static void* storing_thread(void* parameter) {
  store_again_and_again(parameter);
  return NULL;
}

/* Starts `threads` (at most eight) threads that store at once and waits for
 * them; how many started. */
__attribute__((stdcall)) uint32_t devtest_store_on_threads(volatile uint32_t* at, uint32_t threads, uint32_t stores) {
  struct StoringThread work[most_storing_threads];
  pthread_t running[most_storing_threads];
  uint32_t started = 0;
  for (; started < threads && started < most_storing_threads; ++started) {
    work[started].at = at + 16 * started;
    work[started].stores = stores;
    if (pthread_create(&running[started], NULL, storing_thread, &work[started]) != 0) break;
  }
  for (uint32_t i = 0; i < started; ++i) pthread_join(running[i], NULL);
  return started;
}
#endif

/* A clock for firmware that must wait a while: milliseconds since some
 * moment of the system's. */
__attribute__((stdcall)) uint32_t devtest_milliseconds(void) {
#ifdef _WIN32
  return GetTickCount();
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint32_t)(now.tv_sec * 1000u + now.tv_nsec / 1000000);
#endif
}

/* Never returns to its caller, whatever signals or alerts the thread meets. */
__attribute__((stdcall)) void devtest_block(void) {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}
