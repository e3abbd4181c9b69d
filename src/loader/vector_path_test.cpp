/*
 * Forces the narrowest level, tries one too wide where the processor lacks AVX2, then puts the
 * widest back for later tests.
 */
#include "vector_path.h"

#include <gtest/gtest.h>

namespace {

TEST(VectorPath, ForcesOnlyWhatTheProcessorRuns) {
  const VectorPath widest = processor_vector_path();
  EXPECT_TRUE(force_vector_path(VectorPath::portable));
  EXPECT_EQ(active_vector_path(), VectorPath::portable);
  if (widest < VectorPath::avx2) {
    EXPECT_FALSE(force_vector_path(VectorPath::avx2));
  }
  EXPECT_TRUE(force_vector_path(widest));
  EXPECT_EQ(active_vector_path(), widest);
}

}  // namespace
