// Replacements, in the release binary only, for the two C library functions
// that would otherwise raise the C library version the binary needs above
// 2.34 (the version of RHEL 9): arc4random (2.36, used by the statically
// linked libstdc++) and _dl_find_object (2.35, used by the statically linked
// unwinder of libgcc). The linker sends every call of NAME to __wrap_NAME
// (-Wl,--wrap=NAME); both replacements use interfaces that older C libraries
// have.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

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
  if (dladdr1(pc, &info, (void**)&map, RTLD_DL_LINKMAP) != 0) result->dlfo_link_map = map;
  return 0;
}
