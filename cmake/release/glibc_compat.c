// The release binary's C library floor. Debian 12 links against glibc 2.36,
// so by default every function gets its 2.36 symbol version, and the binary
// would not start on an older C library (RHEL 8 has 2.28, SLES 15 and
// Debian 11 2.31). The linker sends each call of NAME listed in
// FenwardeRelease.cmake to __wrap_NAME (-Wl,--wrap=NAME); the wrappers here
// call the oldest version of the same function, which every newer C library
// keeps (".symver"), or an equivalent made of older interfaces where the
// function is newer than 2.28. The binary also names libpthread.so.0 and
// libdl.so.2, where those functions lived before 2.34 (both still exist as
// empty objects in newer C libraries).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// COMPAT(ret, name, version, (params), (args)): __wrap_name calls name@version.
#define COMPAT(ret, name, version, params, args)                  \
  extern ret name##_compat params;                                \
  __asm__(".symver " #name "_compat," #name "@" version);         \
  ret __wrap_##name params { return name##_compat args; }

// Moved into libc in 2.34: the thread and dynamic-loading functions.
COMPAT(int, pthread_create, "GLIBC_2.2.5", (pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg), (t, a, f, arg))
COMPAT(int, pthread_detach, "GLIBC_2.2.5", (pthread_t t), (t))
COMPAT(int, pthread_join, "GLIBC_2.2.5", (pthread_t t, void** r), (t, r))
COMPAT(int, pthread_attr_setstacksize, "GLIBC_2.2.5", (pthread_attr_t* a, size_t n), (a, n))
COMPAT(int, pthread_key_create, "GLIBC_2.2.5", (pthread_key_t* k, void (*d)(void*)), (k, d))
COMPAT(int, __pthread_key_create, "GLIBC_2.2.5", (pthread_key_t* k, void (*d)(void*)), (k, d))
COMPAT(int, pthread_key_delete, "GLIBC_2.2.5", (pthread_key_t k), (k))
COMPAT(void*, pthread_getspecific, "GLIBC_2.2.5", (pthread_key_t k), (k))
COMPAT(int, pthread_setspecific, "GLIBC_2.2.5", (pthread_key_t k, const void* v), (k, v))
COMPAT(int, pthread_once, "GLIBC_2.2.5", (pthread_once_t* o, void (*f)(void)), (o, f))
COMPAT(int, pthread_rwlock_init, "GLIBC_2.2.5", (pthread_rwlock_t* l, const pthread_rwlockattr_t* a), (l, a))
COMPAT(int, pthread_rwlock_destroy, "GLIBC_2.2.5", (pthread_rwlock_t* l), (l))
COMPAT(int, pthread_rwlock_rdlock, "GLIBC_2.2.5", (pthread_rwlock_t* l), (l))
COMPAT(int, pthread_rwlock_wrlock, "GLIBC_2.2.5", (pthread_rwlock_t* l), (l))
COMPAT(int, pthread_rwlock_unlock, "GLIBC_2.2.5", (pthread_rwlock_t* l), (l))
COMPAT(int, pthread_setname_np, "GLIBC_2.12", (pthread_t t, const char* n), (t, n))
COMPAT(int, pthread_sigmask, "GLIBC_2.2.5", (int how, const sigset_t* s, sigset_t* o), (how, s, o))
COMPAT(void*, dlopen, "GLIBC_2.2.5", (const char* f, int m), (f, m))
COMPAT(int, dlclose, "GLIBC_2.2.5", (void* h), (h))
COMPAT(void*, dlsym, "GLIBC_2.2.5", (void* h, const char* s), (h, s))
COMPAT(void*, dlvsym, "GLIBC_2.2.5", (void* h, const char* s, const char* v), (h, s, v))
COMPAT(char*, dlerror, "GLIBC_2.2.5", (void), ())
COMPAT(int, dladdr, "GLIBC_2.2.5", (const void* a, Dl_info* i), (a, i))
COMPAT(int, dladdr1, "GLIBC_2.3.3", (const void* a, Dl_info* i, void** x, int f), (a, i, x, f))

// 2.29 dropped the old error handling of these two; same results otherwise.
COMPAT(double, pow, "GLIBC_2.2.5", (double x, double y), (x, y))
COMPAT(double, log2, "GLIBC_2.2.5", (double x), (x))

// 2.33 made stat and friends real functions; before, they were inline
// calls of __xstat and friends, which newer C libraries keep.
extern int __xstat_compat(int, const char*, struct stat*);
extern int __lxstat_compat(int, const char*, struct stat*);
extern int __fxstat_compat(int, int, struct stat*);
__asm__(".symver __xstat_compat,__xstat@GLIBC_2.2.5");
__asm__(".symver __lxstat_compat,__lxstat@GLIBC_2.2.5");
__asm__(".symver __fxstat_compat,__fxstat@GLIBC_2.2.5");
enum { kStatVersion = 1 };  // _STAT_VER_LINUX on x86-64
int __wrap_stat(const char* p, struct stat* b) { return __xstat_compat(kStatVersion, p, b); }
int __wrap_lstat(const char* p, struct stat* b) { return __lxstat_compat(kStatVersion, p, b); }
int __wrap_fstat(int fd, struct stat* b) { return __fxstat_compat(kStatVersion, fd, b); }
int __wrap_fstat64(int fd, struct stat* b) { return __fxstat_compat(kStatVersion, fd, b); }

// 2.32: a flag libstdc++ reads to skip atomic operations in a process with
// one thread. "Not known to be single-threaded" is always correct.
char __wrap___libc_single_threaded = 0;

// 2.32: descriptions without translation. strsignal and strerror give the
// same English texts where no locale is set, as in this program.
const char* __wrap_sigdescr_np(int sig) { return strsignal(sig); }
const char* __wrap_strerrordesc_np(int err) { return strerror(err); }

// 2.30 (2.34 in libc): the real function where the C library has it; else a
// wait on the realtime clock for the same remaining time, as libstdc++ did
// before the function existed.
typedef int (*clockwaitFn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* at) {
  static clockwaitFn real;
  static int looked;
  if (!__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) {
    clockwaitFn f = (clockwaitFn)dlvsym_compat(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.34");
    if (f == NULL) f = (clockwaitFn)dlvsym_compat(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.30");
    __atomic_store_n(&real, f, __ATOMIC_RELAXED);
    __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  }
  clockwaitFn f = __atomic_load_n(&real, __ATOMIC_RELAXED);
  if (f != NULL) return f(c, m, clock, at);
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(c, m, at);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono, real_;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real_);
  long long left = (long long)(at->tv_sec - mono.tv_sec) * 1000000000LL + (at->tv_nsec - mono.tv_nsec);
  if (left < 0) left = 0;
  long long ns = real_.tv_nsec + left % 1000000000LL;
  struct timespec until = {real_.tv_sec + left / 1000000000LL + ns / 1000000000LL, ns % 1000000000LL};
  return pthread_cond_timedwait(c, m, &until);
}

// 2.34 changed how the program's start code hands over its constructors:
// the new start code passes none and the C library finds them itself, which
// an older C library does not do. The old entry point is called with a
// function that runs them, as the old start code did (the dynamic linker
// runs the pre-initialisers, and the destructors through its own exit path,
// in every version).
extern void _init(void);
extern void (*__init_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
static void runConstructors(int argc, char** argv, char** envp) {
  _init();
  size_t n = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < n; ++i) __init_array_start[i](argc, argv, envp);
}
typedef int (*mainFn)(int, char**, char**);
extern int __libc_start_main_compat(mainFn, int, char**, void (*)(int, char**, char**), void (*)(void),
                                    void (*)(void), void*);
__asm__(".symver __libc_start_main_compat,__libc_start_main@GLIBC_2.2.5");
int __wrap___libc_start_main(mainFn main, int argc, char** argv, void (*init)(int, char**, char**),
                             void (*fini)(void), void (*rtldFini)(void), void* stackEnd) {
  (void)init;
  (void)fini;
  return __libc_start_main_compat(main, argc, argv, runConstructors, NULL, rtldFini, stackEnd);
}

// 2.36, used by the static libstdc++ (std::random_device): the kernel's
// random numbers.
uint32_t __wrap_arc4random(void) {
  uint32_t v;
  unsigned char* p = (unsigned char*)&v;
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == sizeof v) return v;
  // A kernel without getrandom(2).
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof v) {
      ssize_t n = read(fd, p + got, sizeof v - got);
      if (n > 0) {
        got += (size_t)n;
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    close(fd);
  }
  // Like the C library's own arc4random: no randomness is not an option.
  if (got != sizeof v) abort();
  return v;
}

// 2.35, used by the static libgcc unwinder to find a function's unwind
// information when an exception is thrown: the same answer from
// dl_iterate_phdr, as the unwinder found it before 2.35.
struct findContext {
  uintptr_t pc;
  struct dl_find_object* result;
  int found;
};

// The loaded object whose PT_LOAD segments contain the address, with its
// PT_GNU_EH_FRAME segment: what the unwinder needs to find an FDE.
static int findObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct findContext* ctx = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  void* ehFrame = NULL;
  int contains = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + ph->p_vaddr, end = start + ph->p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (ctx->pc >= start && ctx->pc < end) contains = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (void*)(info->dlpi_addr + ph->p_vaddr);
    }
  }
  if (!contains) return 0;
  ctx->result->dlfo_map_start = (void*)lo;
  ctx->result->dlfo_map_end = (void*)hi;
  ctx->result->dlfo_eh_frame = ehFrame;
  ctx->found = 1;
  return 1;
}

int __wrap__dl_find_object(void* pc, struct dl_find_object* result) {
  memset(result, 0, sizeof *result);
  struct findContext ctx = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(findObject, &ctx);
  if (!ctx.found) return -1;
  Dl_info info;
  struct link_map* map = NULL;
  if (dladdr1_compat(pc, &info, (void**)&map, RTLD_DL_LINKMAP) != 0) result->dlfo_link_map = map;
  return 0;
}
