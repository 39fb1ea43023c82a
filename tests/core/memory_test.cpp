#include "orvane/core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvane {
namespace {

// A need beyond what there is reads larger than it: past the first decimal, as many as it takes.
TEST(Gigabytes, ANeedReadsLargerThanWhatThereIs) {
  struct Case {
    uint64_t need, have;
    const char *need_text, *have_text;
  };
  for (const Case& c : {Case{3'000'000'000, 2'000'000'000, "3.0 GB", "2.0 GB"},
                        Case{2'049'000'000, 2'041'000'000, "2.05 GB", "2.04 GB"},
                        Case{2'050'000'000, 2'049'000'000, "2.050 GB", "2.049 GB"},
                        Case{2'000'000'001, 2'000'000'000, "2.000000001 GB", "2.000000000 GB"}}) {
    const auto [need, have] = gigabytes_apart(c.need, c.have);
    EXPECT_EQ(need, c.need_text) << c.need;
    EXPECT_EQ(have, c.have_text) << c.have;
  }
}

}  // namespace
}  // namespace orvane
