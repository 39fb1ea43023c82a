#include "orvane/core/allocator.h"

#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <malloc.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvane {
namespace {

// Buffers from this size on are mapped by the C library (see tune_allocator) and kept by the cache.
constexpr size_t kLargeBuffer = size_t{32} << 20;

// The tensor library's CPU allocator, with a cache of large buffers: a training step allocates and
// frees the same few sizes of volume (the 3-D stack's activations and gradients, tens of MB each)
// dozens of times, and every fresh mapping costs the kernel a page fault and a zeroed page per 4 KiB.
// A freed large buffer waits in the cache for the next request of its size, up to a fifth more;
// the cache holds at most kCacheLimit bytes, handing the oldest buffers back beyond that.
class LargeBufferCache final : public c10::Allocator {
 public:
  static constexpr size_t kCacheLimit = size_t{512} << 20;

  c10::DataPtr allocate(size_t n) const override {
    void* data = n >= kLargeBuffer ? take(n) : nullptr;
    if (data == nullptr) {
      data = c10::alloc_cpu(n);
      if (n >= kLargeBuffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        large_[data] = n;
      }
    }
    return {data, data, &give_back, c10::Device(c10::kCPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &give_back; }

  static LargeBufferCache& instance() {
    // Never destroyed: tensors freed at exit still hand their buffers back to it.
    static auto* cache = new LargeBufferCache();
    return *cache;
  }

 private:
  void* take(size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const size_t size = large_.at(*it);
      if (size >= n && size - n <= n / 5 && (best == free_.end() || size < large_.at(*best))) best = it;
    }
    if (best == free_.end()) return nullptr;
    void* data = *best;
    cached_ -= large_.at(data);
    free_.erase(best);
    return data;
  }

  static void give_back(void* data) {
    const LargeBufferCache& cache = instance();
    std::vector<void*> released;
    {
      std::lock_guard<std::mutex> lock(cache.mutex_);
      auto it = cache.large_.find(data);
      if (it == cache.large_.end()) {
        released.push_back(data);
      } else {
        cache.free_.push_back(data);
        cache.cached_ += it->second;
        while (cache.cached_ > kCacheLimit) {
          void* oldest = cache.free_.front();
          cache.free_.pop_front();
          cache.cached_ -= cache.large_.at(oldest);
          cache.large_.erase(oldest);
          released.push_back(oldest);
        }
      }
    }
    for (void* p : released) c10::free_cpu(p);
  }

  mutable std::mutex mutex_;
  mutable std::unordered_map<void*, size_t> large_;  // every large buffer, in use or cached, and its size
  mutable std::list<void*> free_;                    // the cached ones, oldest first
  mutable size_t cached_ = 0;
};

}  // namespace

void tune_allocator() {
  // The tensor library allocates and frees buffers of a few MB up to a few hundred around every
  // layer. Buffers below 32 MiB are kept in the heap, which is never trimmed below 1 GiB, so the
  // many mid-sized ones are reused instead of coming as fresh pages from the kernel each time; the
  // larger ones (the 3-D stack's volumes) are mapped, as a heap holding them too grows to about
  // twice the live memory by fragmentation, and reused through the cache above.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  c10::SetCPUAllocator(&LargeBufferCache::instance(), /*priority=*/1);
}

}  // namespace orvane
