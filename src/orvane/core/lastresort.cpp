#include "orvane/core/lastresort.h"

#include <c10/util/Exception.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "orvane/core/memory.h"

namespace orvane {
namespace {

// Text put together in a fixed buffer: what runs here may run out of memory itself.
class Text {
 public:
  Text(char* out, size_t room) : out_(out), room_(room) {
    if (room_) out_[0] = '\0';
  }
  Text& operator<<(const char* s) {
    for (; *s; ++s) put(*s);
    return *this;
  }
  Text& operator<<(uint64_t v) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while (v /= 10);
    while (n) put(digits[--n]);
    return *this;
  }
  // Bytes as gigabytes (10^9 bytes) with one decimal, "1.3 GB", or megabytes below 1 GB.
  Text& size(uint64_t bytes) {
    if (bytes < 1000000000) return *this << (bytes + 500000) / 1000000 << " MB";
    const uint64_t tenths = (bytes + 50000000) / 100000000;
    return *this << tenths / 10 << "." << tenths % 10 << " GB";
  }
  size_t length() const { return n_; }

 private:
  void put(char c) {
    if (n_ + 1 >= room_) return;
    out_[n_++] = c;
    out_[n_] = '\0';
  }
  char* out_;
  size_t room_, n_ = 0;
};

[[noreturn]] void end_with(const char* message, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(STDERR_FILENO, message + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::_exit(1);
}

// An exception no handler took (in a library's start-up before main, or in a thread of a library):
// its message.
void on_terminate() {
  char message[1024];
  Text t(message, sizeof message);
  std::exception_ptr e = std::current_exception();
  if (!e) std::abort();
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    t << "orvane: the program ran out of memory (";
    if (const std::optional<uint64_t> limit = address_space_limit()) {
      t << "this process's address space is limited to ";
      t.size(*limit) << ": ulimit -v); raise the limit, or run on fewer threads (OMP_NUM_THREADS)";
    } else {
      t << "this machine has ";
      t.size(physical_memory()) << ")";
    }
  } catch (const c10::Error& x) {
    t << "orvane: " << x.what_without_backtrace();
  } catch (const std::exception& x) {
    t << "orvane: " << x.what();
  } catch (...) {
    t << "orvane: an unknown failure";
  }
  t << "\n";
  end_with(message, t.length());
}

// Runs before the libraries' own start-up, so that a failure there ends as the program's.
void before_the_libraries(int, char**, char**) { std::set_terminate(on_terminate); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeTheLibraries)(int, char**, char**) =
    before_the_libraries;

// One thread's run of refused requests for anonymous memory of one size.
thread_local uint64_t t_refused_bytes = 0;
thread_local unsigned t_refusals = 0;

}  // namespace

size_t refused_map_message(char* out, size_t room, uint64_t bytes) {
  Text t(out, room);
  t << "orvane: out of memory: a library asks again and again for ";
  t.size(bytes) << " that cannot be mapped";
  if (const std::optional<uint64_t> limit = address_space_limit()) {
    t << " within this process's address-space limit (";
    t.size(*limit) << ", ulimit -v) and would wait for ever for it; raise the limit, or run on fewer "
                              "threads (OMP_NUM_THREADS): the libraries map memory for each thread\n";
  } else {
    t << " (the system refuses it) and would wait for ever for it\n";
  }
  return t.length();
}

}  // namespace orvane

// The C library's mmap, as a system call, with the count of refusals.
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  const long r = ::syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
  if (r != -1) {
    orvane::t_refusals = 0;
    return reinterpret_cast<void*>(r);
  }
  if (errno == ENOMEM && (flags & MAP_ANONYMOUS)) {
    if (orvane::t_refused_bytes != length) {
      orvane::t_refused_bytes = length;
      orvane::t_refusals = 0;
    }
    if (++orvane::t_refusals >= orvane::kMapRetries) {
      char message[512];
      orvane::end_with(message, orvane::refused_map_message(message, sizeof message, length));
    }
  }
  return MAP_FAILED;
}

extern "C" void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  return mmap(addr, length, prot, flags, fd, offset);
}
