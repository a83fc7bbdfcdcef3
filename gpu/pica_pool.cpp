// The GPU worker pool: a few threads that share one job at a time with the
// thread that posts it (decoding a large texture, shading a draw's vertices,
// rasterising its triangles). The poster is worker 0 and waits for the rest.
#include <pthread.h>
#include <xmmintrin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "hle/hle.h"

namespace {

constexpr int kWorkersMax = PICA_POOL_WORKERS_MAX;

struct GpuWorkerPool {
  std::atomic<int> workers{0};  // N: 0 until first needed
  int threads = 0;              // threads started (workers 1..threads)
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t start = PTHREAD_COND_INITIALIZER;
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;
  int generation = 0;
  PicaJob job = nullptr;
  int job_workers = 0;
  unsigned job_csr = 0;  // the poster's floating-point modes
  int pending = 0;
  // One job at a time, whoever posts it.
  pthread_mutex_t post = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t starting = PTHREAD_MUTEX_INITIALIZER;
};
GpuWorkerPool g_pool;

struct WorkerStart {
  int number;
  int generation;  // the last job it may not run
};

int create_thread(void* (*main)(void*), void* argument) {
  pthread_t t;
  int e = pthread_create(&t, nullptr, main, argument);
  if (e == 0) pthread_detach(t);
  return e;
}
PicaThreadCreator g_creator = create_thread;

void* pica_worker_main(void* argument) {
  WorkerStart start = *static_cast<WorkerStart*>(argument);
  delete static_cast<WorkerStart*>(argument);
  char name[16];
  snprintf(name, sizeof name, "qm-gpu-%d", start.number);
  pthread_setname_np(pthread_self(), name);
  kernel_helper_thread_start();
  GpuWorkerPool& p = g_pool;
  int seen = start.generation;
  for (;;) {
    pthread_mutex_lock(&p.lock);
    while (p.generation == seen) pthread_cond_wait(&p.start, &p.lock);
    seen = p.generation;
    const PicaJob job = p.job;
    const int workers = p.job_workers;
    const unsigned csr = p.job_csr;
    pthread_mutex_unlock(&p.lock);
    // Threads above the count (tests lower it) sit the job out.
    if (start.number >= workers) continue;
    // The same rounding and flush modes as the poster: results must not
    // depend on which thread shaded a vertex.
    _mm_setcsr(csr);
    job(start.number, workers);
    pthread_mutex_lock(&p.lock);
    if (--p.pending == 0) pthread_cond_signal(&p.done);
    pthread_mutex_unlock(&p.lock);
  }
  return nullptr;
}

// Starts workers threads+1 .. wanted-1; returns the count that can take part.
int start_threads(int wanted) {
  GpuWorkerPool& p = g_pool;
  while (p.threads + 1 < wanted) {
    const int number = p.threads + 1;
    auto* start = new WorkerStart{number, 0};
    pthread_mutex_lock(&p.lock);
    start->generation = p.generation;
    pthread_mutex_unlock(&p.lock);
    const int e = g_creator(pica_worker_main, start);
    if (e != 0) {
      delete start;
      // The job is split among the workers that exist; none is waited for
      // that never started.
      fprintf(stderr, "pica: GPU worker %d could not start (%s); %d workers in all\n", number,
              strerror(e), number);
      return number;
    }
    p.threads = number;
  }
  return wanted;
}

}  // namespace

int pica_pool_parse_workers(const char* text) {
  if (!text) return 4;
  char* end;
  long n = strtol(text, &end, 10);
  if (end == text || n <= 0) return 1;
  return n > kWorkersMax ? kWorkersMax : int(n);
}

int pica_pool_workers() {
  GpuWorkerPool& p = g_pool;
  int n = p.workers.load(std::memory_order_acquire);
  if (n > 0) return n;
  pthread_mutex_lock(&p.starting);
  n = p.workers.load(std::memory_order_relaxed);
  if (n == 0) {
    n = start_threads(pica_pool_parse_workers(getenv("ZUM_GPU_THREADS")));
    p.workers.store(n, std::memory_order_release);
  }
  pthread_mutex_unlock(&p.starting);
  return n;
}

void pica_pool_run(PicaJob job) {
  GpuWorkerPool& p = g_pool;
  const int n = pica_pool_workers();
  if (n == 1) {
    job(0, 1);
    return;
  }
  pthread_mutex_lock(&p.post);
  pthread_mutex_lock(&p.lock);
  ++p.generation;
  p.job = job;
  p.job_workers = n;
  p.job_csr = _mm_getcsr();
  p.pending = n - 1;
  pthread_cond_broadcast(&p.start);
  pthread_mutex_unlock(&p.lock);
  job(0, n);
  pthread_mutex_lock(&p.lock);
  while (p.pending != 0) pthread_cond_wait(&p.done, &p.lock);
  pthread_mutex_unlock(&p.lock);
  pthread_mutex_unlock(&p.post);
}

void pica_pool_set_thread_creator_for_tests(PicaThreadCreator creator) {
  g_creator = creator ? creator : create_thread;
}

void pica_pool_set_workers_for_tests(int workers) {
  GpuWorkerPool& p = g_pool;
  pthread_mutex_lock(&p.starting);
  p.workers.store(start_threads(workers < 1 ? 1 : workers), std::memory_order_release);
  pthread_mutex_unlock(&p.starting);
}
