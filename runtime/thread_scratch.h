// A thread's own scratch object: kept from one call to the next, so that a
// buffer's pages are not faulted in afresh each time, and freed when its
// thread ends. Unlike a plain thread-local object it stays in sight of the
// leak checker while its thread lives: the checker does not walk threads'
// own storage, and threads such as the GX thread are still at work when the
// process ends.
#pragma once

#include <mutex>
#include <unordered_set>

namespace thread_scratch_detail {

struct Live {
  std::mutex lock;
  std::unordered_set<const void*> objects;
};

// Never freed: a thread may end after the program's static objects are gone.
inline Live& live() {
  static Live* l = new Live;
  return *l;
}

}  // namespace thread_scratch_detail

// Used as `static thread_local ThreadScratch<T> x;` then `T& t = *x;`.
template <typename T>
class ThreadScratch {
 public:
  ThreadScratch() : object_(new T) {
    thread_scratch_detail::Live& l = thread_scratch_detail::live();
    std::lock_guard<std::mutex> hold(l.lock);
    l.objects.insert(object_);
  }
  ~ThreadScratch() {
    {
      thread_scratch_detail::Live& l = thread_scratch_detail::live();
      std::lock_guard<std::mutex> hold(l.lock);
      l.objects.erase(object_);
    }
    delete object_;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() { return *object_; }

 private:
  T* object_;
};
