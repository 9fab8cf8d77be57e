/* Other threads of a host process at work on its heap: `churn(threads, seconds)` runs `threads`
 * native threads that each free and allocate blocks of 16 B to 64 KiB (64 kept at a time, picked
 * by a xorshift sequence) for `seconds`, and returns the malloc/free pairs per second of them all.
 * bench/bench_heap_tunables.py builds it as a shared library and calls it through ctypes. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static double seconds_to_run;

static double since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) * 1e-9;
}

static void* run(void* arg) {
  uint64_t n = 0, x = (uintptr_t)arg * 2654435761u + 1;
  void* keep[64] = {0};
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    for (int i = 0; i < 4096; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int k = (int)(x & 63);
      free(keep[k]);
      keep[k] = malloc(16 + (x >> 20) % 65536);
      n++;
    }
  } while (since(&start) <= seconds_to_run);
  for (int k = 0; k < 64; k++) free(keep[k]);
  return (void*)(uintptr_t)n;
}

double churn(int threads, double seconds) {
  pthread_t t[64];
  uint64_t total = 0;
  if (threads < 1 || threads > 64 || !(seconds > 0)) return 0;
  seconds_to_run = seconds;
  for (int i = 0; i < threads; i++) pthread_create(&t[i], 0, run, (void*)(uintptr_t)(i + 1));
  for (int i = 0; i < threads; i++) {
    void* r;
    pthread_join(t[i], &r);
    total += (uintptr_t)r;
  }
  return (double)total / seconds;
}
