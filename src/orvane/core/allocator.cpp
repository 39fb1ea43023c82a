#include "orvane/core/allocator.h"

#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvane {
namespace {


// The tensor library's CPU allocator, with a cache of large buffers: a training step allocates and
// frees the same few sizes of volume (the 3-D stack's activations and gradients, tens of MB each)
// dozens of times, and every fresh mapping costs the kernel a page fault and a zeroed page per 4 KiB.
// A freed large buffer waits in the cache for the next request of its size, up to a fifth more.
// The cache never makes the process larger: large buffers in use and cached together stay within
// the most ever in use at once, the oldest cached ones handed back to the system first.
class LargeBufferCache final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t n) const override {
    if (n < kLargeBuffer) {
      void* data = c10::alloc_cpu(n);
      return {data, data, &give_back, c10::Device(c10::kCPU)};
    }
    std::vector<void*> released;
    void* data = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data = take(n);
      if (data == nullptr) {
        in_use_ += n;
        most_in_use_ = std::max(most_in_use_, in_use_);
        release_beyond(most_in_use_, released);
      }
    }
    for (void* p : released) c10::free_cpu(p);
    if (data == nullptr) {
      data = c10::alloc_cpu(n);
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_[data] = n;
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
  // The smallest cached buffer that fits n, marked in use; none if no buffer fits.
  void* take(size_t n) const {
    auto best = cached_.end();
    for (auto it = cached_.begin(); it != cached_.end(); ++it) {
      const size_t size = sizes_.at(*it);
      if (size >= n && size - n <= n / 5 && (best == cached_.end() || size < sizes_.at(*best))) best = it;
    }
    if (best == cached_.end()) return nullptr;
    void* data = *best;
    const size_t size = sizes_.at(data);
    cached_bytes_ -= size;
    in_use_ += size;
    cached_.erase(best);
    return data;
  }

  // Takes the oldest cached buffers out until in use and cached together hold at most `limit`.
  void release_beyond(size_t limit, std::vector<void*>& released) const {
    while (!cached_.empty() && in_use_ + cached_bytes_ > limit) {
      void* oldest = cached_.front();
      cached_.pop_front();
      cached_bytes_ -= sizes_.at(oldest);
      sizes_.erase(oldest);
      released.push_back(oldest);
    }
  }

  static void give_back(void* data) {
    const LargeBufferCache& cache = instance();
    {
      std::lock_guard<std::mutex> lock(cache.mutex_);
      auto it = cache.sizes_.find(data);
      if (it != cache.sizes_.end()) {
        cache.in_use_ -= it->second;
        cache.cached_bytes_ += it->second;
        cache.cached_.push_back(data);
        return;
      }
    }
    c10::free_cpu(data);
  }

  mutable std::mutex mutex_;
  mutable std::unordered_map<void*, size_t> sizes_;  // every large buffer, in use or cached, and its size
  mutable std::list<void*> cached_;                   // oldest first
  mutable size_t cached_bytes_ = 0, in_use_ = 0, most_in_use_ = 0;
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
